/*
 * Runs work on the global queue and passes its answer to the result callback on the main queue;
 * when work throws a std::exception, that is logged and the callback is not called.
 */
#include "TagManager/Library/Util/TAGAsyncUtil.h"

#include "TagManager/Library/Util/TAGLog.h"
#include "ns/DispatchQueue.h"
#include "ns/Exception.h"

void TAGAsyncUtil::invokeAsync(std::function<ns::Value()> work, std::function<void(const ns::Value&)> result)
{
    ns::DispatchQueue::global()->async([work = std::move(work), result = std::move(result)] {
        ns::Value answer;
        try {
            answer = work();
        } catch (const std::exception& exception) {
            TAGLog::error(std::string("Caught exception: ") + exception.what());
            return;
        }
        if (result)
            ns::DispatchQueue::main()->async([result, answer] { result(answer); });
    });
}
