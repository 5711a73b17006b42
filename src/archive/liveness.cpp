#include "archive/liveness.h"

namespace qm::archive {
namespace {

constexpr const char* kLivenessKey = "quillmoss.archive.liveness";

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

}  // namespace qm::archive
