// The appearance registry: recorded values per class and property, applied to views as
// they first enter a window.
#include <algorithm>
#include <vector>

#include "internal.h"
#include "uikit/UIAppearance.h"

namespace {

struct Recorded {
    std::type_index cls;
    std::string property;
    UIAppearanceRegistry::Apply apply;
};

std::vector<Recorded>& recorded() {
    static std::vector<Recorded> all;
    return all;
}

// A count: a setter may bring other views into a window while values are applied.
int g_applying = 0;

}  // namespace

void UIAppearanceRegistry::record(std::type_index cls, const std::string& property, Apply apply) {
    UIKIT_ASSERT_MAIN();
    auto& all = recorded();
    all.erase(std::remove_if(all.begin(), all.end(),
                             [&](const Recorded& r) { return r.cls == cls && r.property == property; }),
              all.end());
    all.push_back({cls, property, std::move(apply)});
}

void UIAppearanceRegistry::applyTo(UIView& view) {
    if (recorded().empty()) return;
    // A copy: a setter may record more values.
    std::vector<Recorded> all = recorded();
    ++g_applying;
    for (auto& r : all) {
        if (view.isAppearanceCustomized(r.property)) continue;
        r.apply(view);
    }
    --g_applying;
}

bool UIAppearanceRegistry::isApplying() { return g_applying > 0; }

void UIAppearanceRegistry::reset() {
    UIKIT_ASSERT_MAIN();
    recorded().clear();
}

void UIView::noteAppearanceCustomized(const std::string& property) {
    if (g_applying > 0 || isAppearanceCustomized(property)) return;
    appearanceCustomized_.push_back(property);
}

bool UIView::isAppearanceCustomized(const std::string& property) const {
    return std::find(appearanceCustomized_.begin(), appearanceCustomized_.end(), property) !=
           appearanceCustomized_.end();
}
