#include "ui/WebDocument.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

// Pages from the network: any bytes are read, as markup and as plain text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view page(reinterpret_cast<const char*>(data), size);
    auto document = ui::WebDocument::parseHTML(page);
    for (auto& item : document.items) {
        if (item.form >= int(document.forms.size()))
            __builtin_trap();
    }
    (void)document.text();
    (void)ui::WebDocument::plainText(page);
    return 0;
}
