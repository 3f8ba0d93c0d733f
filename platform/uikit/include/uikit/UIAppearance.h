// Class-wide appearance: values recorded on a view class's proxy are given to every view
// of that class or of a subclass when it first enters a window, before it hears of the
// move and before its first layout. A view keeps a property it set itself: the setters of
// such properties call UIView::noteAppearanceCustomized with the property's name (the
// built-in ones: "tintColor" of every view; "barStyle", "barTintColor",
// "titleTextAttributes" and "backgroundImage<n>" of the bars, n the metrics number, for a
// toolbar position * 2 + metrics). Recording a property again for the same class replaces
// the earlier value; views already in a window keep what they have. Where a class and
// one of its subclasses both record a property, the value recorded last is applied last.
//
//   UIAppearance<UISegmentedControl>().set("tintColor", [grey](UISegmentedControl& c) {
//       c.setTintColor(grey);
//   });
//
// Thread safety: main thread only.
#ifndef ZQE_PLATFORM_UIKIT_UIAPPEARANCE_H
#define ZQE_PLATFORM_UIKIT_UIAPPEARANCE_H

#include <functional>
#include <string>
#include <typeindex>

#include "uikit/UIView.h"

class UIAppearanceRegistry {
public:
    // Gives the view to `apply` when it is of the class; false when it is not.
    using Apply = std::function<bool(UIView&)>;
    static void record(std::type_index cls, const std::string& property, Apply apply);
    // Applies every recorded value that fits the view, in recording order, except the
    // properties the view set itself. Called once per view by the window move.
    static void applyTo(UIView& view);
    // True while applyTo runs (setters' notes are ignored then).
    static bool isApplying();
    // Forgets every recorded value (tests).
    static void reset();
};

template <class T>
class UIAppearance {
public:
    void set(const std::string& property, std::function<void(T&)> apply) {
        UIAppearanceRegistry::record(std::type_index(typeid(T)), property, [apply](UIView& v) {
            auto* t = dynamic_cast<T*>(&v);
            if (!t) return false;
            apply(*t);
            return true;
        });
    }
};

#endif
