#include "serving/http/redirect_source.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "serving/base/memory_budget.h"
#include "serving/http/redirect_text.h"
#include "serving/http/status_text.h"

namespace serving {
namespace {

// The target, held once for both sources.
struct Target {
  explicit Target(std::string target) : text(std::move(target)), path_end(text.find('?')) {
    // The target is most of what is kept; the sources' fixed parts are a
    // few hundred bytes at most.
    constexpr std::size_t kFixedParts = 512;
    share.resize(text.capacity() + kFixedParts);
  }

  BudgetShare share;
  std::string text;
  // Where the query's "?" is (npos without one): path and query bytes
  // escape differently, so each slice is told which it starts in.
  std::size_t path_end;
};

using Expand = void (*)(std::string&, std::string_view, bool);

// Fixed text, the target expanded, fixed text.
class Expansion final : public BodySource {
 public:
  // `widest`: the most bytes one target byte expands to; `expanded_size`:
  // the size of the whole target expanded.
  Expansion(std::shared_ptr<const Target> target, Expand expand, std::size_t widest,
            std::size_t expanded_size, std::string_view before, std::string after)
      : target_(std::move(target)),
        expand_(expand),
        widest_(widest),
        before_(before),
        after_(std::move(after)),
        size_(before_.size() + expanded_size + after_.size()) {}

  std::size_t size() const override { return size_; }
  bool write(std::string& out, std::size_t max) override;

 private:
  enum class Part : std::uint8_t { kBefore, kTarget, kAfter, kDone };

  std::shared_ptr<const Target> target_;
  Expand expand_;
  std::size_t widest_;
  std::string_view before_;  // a literal
  std::string after_;
  std::size_t size_;
  Part part_ = Part::kBefore;
  std::size_t at_ = 0;  // within the current part (for the target: its bytes)
};

bool Expansion::write(std::string& out, std::size_t max) {
  const std::size_t start = out.size();
  auto literal = [&](std::string_view text, std::size_t room, Part next) {
    const std::size_t n = std::min(text.size() - at_, room);
    out.append(text.substr(at_, n));
    at_ += n;
    if (at_ == text.size()) {
      part_ = next;
      at_ = 0;
    }
  };
  const std::string_view target = target_->text;
  while (part_ != Part::kDone && out.size() - start < max) {
    const std::size_t room = max - (out.size() - start);
    switch (part_) {
      case Part::kBefore:
        literal(before_, room, Part::kTarget);
        break;
      case Part::kTarget: {
        // No more target bytes than fit even at the widest expansion: the
        // piece overruns `max` by less than one expansion.
        const std::size_t n =
            std::min(target.size() - at_, std::max<std::size_t>(1, room / widest_));
        expand_(out, target.substr(at_, n), at_ > target_->path_end);
        at_ += n;
        if (at_ == target.size()) {
          part_ = Part::kAfter;
          at_ = 0;
        }
        break;
      }
      case Part::kAfter:
        literal(after_, room, Part::kDone);
        break;
      case Part::kDone:
        break;
    }
  }
  return out.size() > start;
}

}  // namespace

RedirectSources redirect_sources(std::string target, int code, bool with_body) {
  const auto held = std::make_shared<const Target>(std::move(target));
  RedirectSources sources;
  sources.location = std::make_unique<Expansion>(held, append_location, kLocationWidest,
                                                 location_size(held->text), "", "");
  if (with_body) {
    std::string after = "\">";
    after.append(status_text(code));
    after.append("</a>.\n\n");
    sources.body =
        std::make_unique<Expansion>(held, append_location_href, kHrefWidest,
                                    location_href_size(held->text), "<a href=\"", std::move(after));
  }
  return sources;
}

}  // namespace serving
