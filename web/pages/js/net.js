// The server client. Fonts arrive from contacts inside their messages and end in a style
// attribute, so a received font only ever reaches the page through safeFont.

// The font of a contact until one of their messages brings another.
const DEFAULT_FONT = Object.freeze({ family: 'Tahoma', color: '#000000', bold: false, italic: false });

function safeFont(f) {
  if (!f || typeof f !== 'object') return { ...DEFAULT_FONT };
  return {
    family: FONTS.includes(f.family) ? f.family : 'Tahoma',
    color: typeof f.color === 'string' && /^#[0-9a-fA-F]{6}$/.test(f.color) ? f.color : '#000000',
    bold: f.bold === true,
    italic: f.italic === true,
  };
}
