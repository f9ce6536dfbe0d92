/*
 * Keeps custom variables in a fixed array by their index, which counts from 1, and builds an event
 * from its parts; the event's other fields keep their defaults until its owner fills them in.
 */
#include "Analytics/ALRecords.h"

bool ALCustomVariableBuffer::addCustomVariable(const ALCustomVariable& variable)
{
    if (variable.index == 0 || variable.index > kALMaxCustomVariables)
        return false;
    // Index 1 lands in slot 0 and index 50 in slot 49; assigning replaces whatever the slot held.
    m_variables[variable.index - 1] = variable;
    return true;
}

const ALCustomVariable* ALCustomVariableBuffer::customVariableAtIndex(unsigned index) const
{
    if (index == 0 || index > kALMaxCustomVariables || !m_variables[index - 1])
        return nullptr;
    return &*m_variables[index - 1];
}

bool ALCustomVariableBuffer::hasCustomVariables() const
{
    for (auto& variable : m_variables) {
        if (variable)
            return true;
    }
    return false;
}

ALEvent::ALEvent(ALEventKind kind, std::optional<std::string> pagePath, std::optional<std::string> category,
    std::optional<std::string> action, std::optional<std::string> label, int value)
    : kind(kind)
    , pagePath(std::move(pagePath))
    , category(std::move(category))
    , action(std::move(action))
    , label(std::move(label))
    , value(value)
{
}
