/*
 * Turns error kinds and whole errors into printable one-line text.
 */
#include "mls/error.h"

namespace mls {

// Each case returns its enumerator's own name. A value with no case, such as one cast from an
// unchecked integer, falls through to "Unknown".
std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::EndOfStream: return "EndOfStream";
    case ErrorKind::TrailingData: return "TrailingData";
    case ErrorKind::InvalidVarint: return "InvalidVarint";
    case ErrorKind::InvalidValue: return "InvalidValue";
    case ErrorKind::CryptoError: return "CryptoError";
    case ErrorKind::InvalidKey: return "InvalidKey";
    case ErrorKind::DecryptionFailed: return "DecryptionFailed";
    case ErrorKind::InvalidSignature: return "InvalidSignature";
    case ErrorKind::InvalidMac: return "InvalidMac";
    case ErrorKind::KeyConsumed: return "KeyConsumed";
    case ErrorKind::GenerationTooFar: return "GenerationTooFar";
    case ErrorKind::InvalidTree: return "InvalidTree";
    case ErrorKind::InvalidLeafNode: return "InvalidLeafNode";
    case ErrorKind::StorageError: return "StorageError";
    case ErrorKind::NotFound: return "NotFound";
    case ErrorKind::NoSuchGroup: return "NoSuchGroup";
    case ErrorKind::InvalidKeyPackage: return "InvalidKeyPackage";
    case ErrorKind::Unsupported: return "Unsupported";
    case ErrorKind::InvalidProposal: return "InvalidProposal";
    case ErrorKind::InvalidCommit: return "InvalidCommit";
    case ErrorKind::InvalidWelcome: return "InvalidWelcome";
    case ErrorKind::NoMatchingKeyPackage: return "NoMatchingKeyPackage";
    case ErrorKind::MissingPsk: return "MissingPsk";
    case ErrorKind::WrongGroup: return "WrongGroup";
    case ErrorKind::WrongEpoch: return "WrongEpoch";
    case ErrorKind::UnknownMember: return "UnknownMember";
    case ErrorKind::WireFormatRefused: return "WireFormatRefused";
    case ErrorKind::PendingCommit: return "PendingCommit";
  }
  return "Unknown";
}

// Gives the kind name alone when details are empty, and "Kind: details" otherwise. CR and LF are
// replaced by spaces so the text stays on one line; for example, InvalidTree with details "a\nb"
// gives "InvalidTree: a b".
std::string Error::to_string() const {
  std::string out(kind_name(kind));
  if (!details.empty()) {
    out += ": ";
    for (char c : details) out.push_back(c == '\n' || c == '\r' ? ' ' : c);
  }
  return out;
}

}  // namespace mls
