#pragma once

#include <functional>
#include <type_traits>
#include <utility>

// A dialog that is made the first time it is used, and kept from then on (its
// parent owns it). No dialog is seen before it is first opened, so the console's
// first window does not wait for the ones that are not needed yet; each one,
// once made, keeps its state between openings as if it had been there all along.
template <typename Form> class MadeOnFirstUse {
public:
    MadeOnFirstUse() = default;
    template <typename Make>
    requires std::is_invocable_r_v<Form*, Make> MadeOnFirstUse(Make make) : m_make(std::move(make)) { }

    // Whether there is a dialog to use (a window built without its dialogs has none).
    explicit operator bool() const { return m_form || m_make; }
    Form* operator->() { return get(); }
    Form* get()
    {
        if (!m_form && m_make)
            m_form = m_make();
        return m_form;
    }

private:
    std::function<Form*()> m_make;
    Form* m_form = nullptr;
};
