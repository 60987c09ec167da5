#include "serving/http/redirect_source.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

#include "serving/http/redirect_text.h"
#include "serving/memory/budget.h"

namespace serving::http {
namespace {

// The target, held once for both sources.
struct Target {
  explicit Target(std::string target) : text(std::move(target)), path_end(text.find('?')) {
    // The target is most of what is kept; the sources themselves are a few
    // hundred bytes at most.
    constexpr std::size_t kFixedParts = 512;
    share.resize(text.capacity() + kFixedParts);
  }

  memory::BudgetShare share;
  std::string text;
  // Where the query's "?" is (npos without one): path and query bytes
  // escape differently, so each slice is told which it starts in.
  std::size_t path_end;
};

// One of the forms the target is written in (redirect_text.h).
struct Form {
  void (*expand)(std::string&, std::string_view, bool);  // a slice of the target
  std::size_t (*size)(std::string_view);                 // all of it, expanded
  std::size_t widest;  // the most bytes one target byte expands to
};
constexpr Form kLocationForm{append_location, location_size, kLocationWidest};
constexpr Form kHrefForm{append_location_href, location_href_size, kHrefWidest};

// Literal text with the target, in one form, in its place among it.
class Expansion final : public BodySource {
 public:
  static constexpr std::size_t kTargetPart = kRedirectBodyTarget;
  // `parts`: literals, all but the one at kTargetPart.
  Expansion(std::shared_ptr<const Target> target, const Form& form,
            std::array<std::string_view, 5> parts)
      : target_(std::move(target)), form_(form), parts_(parts) {}

  std::size_t size() const override;
  bool write(std::string& out, std::size_t max) override;

 private:
  std::shared_ptr<const Target> target_;
  const Form& form_;
  std::array<std::string_view, 5> parts_;
  // The size takes a pass over the target: made when first asked for
  // (never, for a header value).
  mutable std::size_t size_ = 0;
  mutable bool sized_ = false;
  std::size_t part_ = 0;
  std::size_t at_ = 0;  // within the current part (for the target: its bytes)
};

std::size_t Expansion::size() const {
  if (!sized_) {
    size_ = form_.size(target_->text);
    for (std::size_t i = 0; i < parts_.size(); ++i) {
      if (i != kTargetPart) size_ += parts_[i].size();
    }
    sized_ = true;
  }
  return size_;
}

bool Expansion::write(std::string& out, std::size_t max) {
  const std::size_t start = out.size();
  const std::string_view target = target_->text;
  while (part_ < parts_.size() && out.size() - start < max) {
    const std::size_t room = max - (out.size() - start);
    std::size_t part_size = 0;
    if (part_ == kTargetPart) {
      // No more target bytes than fit even at the widest expansion: the
      // piece overruns `max` by less than one expansion.
      const std::size_t n =
          std::min(target.size() - at_, std::max<std::size_t>(1, room / form_.widest));
      form_.expand(out, target.substr(at_, n), at_ > target_->path_end);
      at_ += n;
      part_size = target.size();
    } else {
      const std::string_view text = parts_[part_];
      const std::size_t n = std::min(text.size() - at_, room);
      out.append(text.substr(at_, n));
      at_ += n;
      part_size = text.size();
    }
    if (at_ == part_size) {
      ++part_;
      at_ = 0;
    }
  }
  return out.size() > start;
}

}  // namespace

RedirectSources redirect_sources(std::string target, int code, bool with_body) {
  const auto held = std::make_shared<const Target>(std::move(target));
  RedirectSources sources;
  sources.location =
      std::make_unique<Expansion>(held, kLocationForm, std::array<std::string_view, 5>{});
  if (with_body) {
    sources.body = std::make_unique<Expansion>(held, kHrefForm, redirect_body(code));
  }
  return sources;
}

}  // namespace serving::http
