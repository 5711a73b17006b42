/*
 * Fills in unset limits on a copy: a MaxEntries of 0 or -5 becomes 25000, while 10 stays 10.
 */
#include "archive/errors.h"

namespace qm::archive {

Limits Limits::withDefaults() const {
  Limits l = *this;
  if (l.MaxEntries < 1) l.MaxEntries = DefaultMaxEntries;
  if (l.MaxFileBytes < 1) l.MaxFileBytes = DefaultMaxFileBytes;
  if (l.MaxTotalBytes < 1) l.MaxTotalBytes = DefaultMaxTotalBytes;
  if (l.MaxCompressionRatio == 0) l.MaxCompressionRatio = DefaultMaxCompressionRatio;
  return l;
}

}  // namespace qm::archive
