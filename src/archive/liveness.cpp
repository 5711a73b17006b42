#include "archive/liveness.h"

namespace qm::archive {
namespace {

constexpr const char* kLivenessKey = "quillmoss.archive.liveness";
// A skip's slice: small enough that a slow source or a decompressor shows life often, large enough that a
// seek over a plain file stays one call per slice.
constexpr std::uint64_t kSkipSlice = 1 << 20;

std::shared_ptr<Liveness> of(const Context& ctx) {
  const auto* l = ctx.valueAs<std::shared_ptr<Liveness>>(kLivenessKey);
  return l ? *l : nullptr;
}

}  // namespace

Context withLiveness(const Context& ctx, std::shared_ptr<Liveness> liveness) {
  return withValue(ctx, kLivenessKey, std::move(liveness));
}

void beat(const Context& ctx) {
  if (auto l = of(ctx)) l->beat();
}

LivenessHold::LivenessHold(const Context& ctx) : liveness_(of(ctx)) {
  if (liveness_) liveness_->hold();
}

LivenessHold::~LivenessHold() {
  if (liveness_) liveness_->release();
}

Result<std::size_t> ContextReader::read(char* buf, std::size_t n) {
  if (auto e = ctx_.err()) return fail(*e);
  auto r = in_.read(buf, n);
  if (r && *r > 0) beat(ctx_);
  return r;
}

Status ContextReader::skip(std::uint64_t n) {
  while (n > 0) {
    if (auto e = ctx_.err()) return fail(*e);
    std::uint64_t step = n < kSkipSlice ? n : kSkipSlice;
    if (auto s = in_.skip(step); !s) return s;
    n -= step;
    beat(ctx_);
  }
  return ok();
}

}  // namespace qm::archive
