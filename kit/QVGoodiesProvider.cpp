/*
 * Picks a random entry of a promotion list and wraps it as a QVGoody. A held list is used at once
 * on the calling thread; otherwise QVGoodiesFeed is loaded and its answer stored first.
 */
#include "kit/QVGoodiesProvider.h"

#include "kit/QVContentFeed.h"
#include "kit/QVGoody.h"
#include "sec/Random.h"

QVGoodiesProvider& QVGoodiesProvider::defaultProvider()
{
    static auto* provider = new QVGoodiesProvider;
    return *provider;
}

std::optional<ns::Array> QVGoodiesProvider::ADList() const
{
    std::lock_guard lock(m_lock);
    return m_ADList;
}

void QVGoodiesProvider::setADList(std::optional<ns::Array> list)
{
    std::lock_guard lock(m_lock);
    m_ADList = std::move(list);
}

std::shared_ptr<QVGoody> QVGoodiesProvider::pick() const
{
    auto list = ADList();
    if (!list || list->empty())
        return nullptr;
    // The list is a copy that passed the emptiness test, so the modulus is not zero; with 5
    // entries a draw of 13 picks index 3.
    auto& element = (*list)[sec::Random::uniform32() % list->size()];
    return QVGoody::goodyWithDictionary(element.dictionary());
}

void QVGoodiesProvider::randomGoodyWithCompletion(Completion completion)
{
    // An empty list counts as held and gives a null goody without another load.
    if (ADList()) {
        if (completion)
            completion(pick());
        return;
    }
    QVGoodiesFeed.load(0, [this, completion](const std::optional<ns::Value>& answer) {
        if (answer)
            setADList(answer->array());
        if (completion)
            completion(pick());
    });
}
