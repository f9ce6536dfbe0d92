#pragma once

#include <memory>
#include <string>

namespace ns {
class Error;
}

// Tells the user once that a list could not be read; the list keeps what it showed, since an empty
// list would read as "nothing stored". Failures while the question is open add nothing.
class FetchFailureAlert {
public:
    void show(const std::string& titleKey, const ns::Error&);

private:
    std::shared_ptr<bool> m_open { std::make_shared<bool>(false) };
};

// A usage event of the screens (value -1).
void trackScreenEvent(const char* category, const char* action, const char* label);
