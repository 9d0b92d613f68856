/*
 * Compares UTF-8 texts with ICU collators: French at primary strength, where letters differing
 * only by accent or case compare equal, and the default rules at tertiary strength. Each thread
 * opens its own collator of each kind on first use. contact_before orders contacts by shown name,
 * then by username.
 */
#include "zopiru/server/collation.h"

#include <unicode/ucol.h>

#include <memory>

namespace zopiru::server {
namespace collation_detail {

using Collator = std::unique_ptr<UCollator, decltype(&ucol_close)>;

// One collator per thread: a collator's comparisons are cheap, but it is not shared.
Collator open(const char* locale, UColAttributeValue strength) {
  UErrorCode status = U_ZERO_ERROR;
  Collator collator(ucol_open(locale, &status), &ucol_close);
  // A collator that fails to open is null, and compare then falls back to byte order.
  if (U_FAILURE(status)) return Collator(nullptr, &ucol_close);
  ucol_setStrength(collator.get(), strength);
  return collator;
}

int compare(UCollator* collator, std::string_view a, std::string_view b) {
  if (collator == nullptr) return a.compare(b);
  UErrorCode status = U_ZERO_ERROR;
  const UCollationResult result =
      ucol_strcollUTF8(collator, a.data(), static_cast<int32_t>(a.size()), b.data(),
                       static_cast<int32_t>(b.size()), &status);
  if (U_FAILURE(status)) return a.compare(b);
  // ICU's three results mapped to -1, 0 or 1.
  return result == UCOL_LESS ? -1 : result == UCOL_GREATER ? 1 : 0;
}

}  // namespace collation_detail

int compare_french_base(std::string_view a, std::string_view b) {
  thread_local auto collator = collation_detail::open("fr", UCOL_PRIMARY);
  return collation_detail::compare(collator.get(), a, b);
}

int compare_default(std::string_view a, std::string_view b) {
  thread_local auto collator = collation_detail::open("", UCOL_TERTIARY);
  return collation_detail::compare(collator.get(), a, b);
}

bool contact_before(std::string_view shown_a, std::string_view name_a, std::string_view shown_b,
                    std::string_view name_b) {
  const int by_shown = compare_french_base(shown_a, shown_b);
  if (by_shown != 0) return by_shown < 0;
  // Equal shown names, such as "Éric" and "eric", are ordered by username.
  return compare_default(name_a, name_b) < 0;
}

}  // namespace zopiru::server
