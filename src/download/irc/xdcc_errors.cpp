/*
 * Turns IRC and DCC failures into chainable errors: text() formats the fields, and error() joins
 * that text and the struct to a sentinel, so callers can match by identity or read the fields
 * back.
 */
#include "download/irc/xdcc_errors.h"

#include <fmt/format.h>

#include "base/text.h"
#include "base/timefmt.h"

namespace qm::download {

std::string XDCCTransferIncompleteError::text() const {
  return fmt::format("xdcc_transfer_incomplete: received={} expected={}", Received, Expected);
}

Error XDCCTransferIncompleteError::error() const {
  return Error::typed(*this, text(), &ErrXDCCTransferIncomplete);
}

std::string IRCGLineError::text() const {
  // A zero or negative delay is left out of the text, not printed as a wait.
  if (RetryAfter.count() <= 0) return fmt::format("irc_gline: message={}", quote(Message));
  return fmt::format("irc_gline: retry_after={} message={}", formatDuration(RetryAfter), quote(Message));
}

Error IRCGLineError::error() const {
  return Error::typed(*this, text(), &ErrIRCGLine);
}

std::string XDCCFilenameMismatchError::text() const {
  return fmt::format("xdcc_filename_mismatch: expected={} offered={}", quote(Expected), quote(Offered));
}

Error XDCCFilenameMismatchError::error() const {
  return Error::typed(*this, text(), &ErrXDCCFilenameMismatch);
}

std::string OfferedFilename(const Error& err) {
  const auto* m = as<XDCCFilenameMismatchError>(err);
  // No mismatch in the chain and a mismatch with an empty offered name look the same to the
  // caller.
  return m ? m->Offered : std::string();
}

}  // namespace qm::download
