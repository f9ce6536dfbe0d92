#pragma once

#include "cd/EntityDescription.h"
#include "ns/Error.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace cd {

// A set of entities. A model is built in code, finished once, and then shared read-only by every
// coordinator and context that uses it, on any thread.
//
//   auto model = cd::Model::create("Image");
//   model->addEntity("Image").addAttribute("imageURL", cd::AttributeType::String, { .indexed = true });
//   NS_TRY(model->finish());
class Model : public std::enable_shared_from_this<Model> {
public:
    static std::shared_ptr<Model> create(std::string name);

    // The application's models by name (what a compiled model resource of the bundle is elsewhere).
    // A registered builder runs on the first lookup; the finished model is kept for the process.
    static void registerNamed(std::string name, std::function<std::shared_ptr<Model>()> builder);
    static std::shared_ptr<const Model> named(std::string_view name);

    const std::string& name() const { return m_name; }
    EntityDescription& addEntity(std::string name, std::string className = {});
    // Resolves destinations and inverses and fixes the store layout. Errors name the faulty property.
    ns::ErrorOr<void> finish();
    bool isFinished() const { return m_finished; }

    const EntityDescription* entity(std::string_view name) const;
    const std::vector<std::unique_ptr<EntityDescription>>& entities() const { return m_entities; }
    // A digest of everything that shapes the store (entities, stored attributes and their types,
    // relationships); stores remember it to notice a changed model.
    const std::string& versionHash() const { return m_versionHash; }

private:
    explicit Model(std::string name);

    std::string m_name;
    std::vector<std::unique_ptr<EntityDescription>> m_entities;
    bool m_finished { false };
    std::string m_versionHash;
};

} // namespace cd
