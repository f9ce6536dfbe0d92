#pragma once

#include "ui/ViewController.h"

#include <functional>
#include <memory>
#include <string>

namespace ui {
class Button;
class Label;
} // namespace ui

namespace dev {

class StoreProductViewController;

class StoreProductViewControllerDelegate {
public:
    virtual ~StoreProductViewControllerDelegate() = default;
    virtual void productViewControllerDidFinish(StoreProductViewController&) = 0;
};

inline constexpr const char* SKStoreProductParameterITunesItemIdentifier = "id";

// The store's product sheet: it shows the item it was loaded with and a Done button that ends it.
// The platform offers it from system version 6.0 on; isAvailable() answers whether the class exists.
class StoreProductViewController : public ui::ViewController {
public:
    static bool isAvailable();

    // Loads the product of the item identifier; the completion runs on a later turn of the main run
    // loop with whether it loaded (an identifier of digits only).
    void loadProductWithItemIdentifier(const std::string& itemIdentifier, std::function<void(bool loaded)> completion);
    const std::string& itemIdentifier() const { return m_itemIdentifier; }
    void setDelegate(std::weak_ptr<StoreProductViewControllerDelegate> delegate) { m_delegate = std::move(delegate); }
    const std::shared_ptr<ui::Button>& doneButton() const { return m_done; }
    // The user's Done: the delegate hears that the sheet finished (it dismisses it).
    void done();

    std::string className() const override { return "SKStoreProductViewController"; }

protected:
    void viewDidLoad() override;

private:
    void update();

    std::string m_itemIdentifier;
    std::weak_ptr<StoreProductViewControllerDelegate> m_delegate;
    std::shared_ptr<ui::Button> m_done;
    std::shared_ptr<ui::Label> m_label;
};

} // namespace dev
