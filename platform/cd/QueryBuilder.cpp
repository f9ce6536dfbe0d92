#include "cd/QueryBuilder.h"

#include "cd/Errors.h"
#include "cd/ManagedObject.h"
#include "cd/Model.h"

#include <map>
#include <sqlite3.h>

namespace cd {

namespace {

    using Op = Predicate::Operator;
    using Kind = Predicate::Kind;

    // The columns a row of the entity is read from: key, version, stored attributes and the keys of
    // to-one relationships held in the row. Written out here (and not taken from the store) because
    // the text must not depend on it.
    void appendRowColumns(std::string& select, const EntityDescription& entity, std::string_view alias)
    {
        auto column = [&](std::string_view name) {
            select += ", ";
            select += alias;
            select += ".\"";
            for (char c : name) {
                select += c;
                if (c == '"')
                    select += '"';
            }
            select += '"';
        };
        select += alias;
        select += ".\"_pk\"";
        column("_opt");
        for (auto& attribute : entity.attributes()) {
            if (!attribute.isTransient())
                column(attribute.name());
        }
        for (auto& relationship : entity.relationships()) {
            if (relationship.storage() == RelationshipDescription::Storage::ForeignKey)
                column(relationship.name());
        }
    }

    // An object matches rows by its key in this store; an object that was never saved, or lives in
    // another store, matches no row.
    int64_t boundKey(const SQLiteStore& store, const ns::Value& value)
    {
        auto object = value.objectAs<ManagedObject>();
        if (object && !object->objectID().isTemporaryID() && object->objectID().storeToken() == store.token())
            return object->objectID().primaryKey();
        return -1;
    }

    size_t countSelected(const EntityDescription& entity)
    {
        size_t count = 2;
        for (auto& attribute : entity.attributes())
            count += !attribute.isTransient();
        for (auto& relationship : entity.relationships())
            count += relationship.storage() == RelationshipDescription::Storage::ForeignKey;
        return count;
    }

    struct Builder {
        const EntityDescription& root;
        QueryBuilder::Query& query;
        std::set<std::string> innerPaths;
        struct Join {
            std::string alias;
            bool inner;
        };
        std::map<std::string, Join> joins; // by path prefix "a.b"
        std::vector<std::string> joinOrder;
        std::string joinSQL;
        // The same joins with the fetched table kept first, and whether any of them SQLite may reorder.
        std::string rootFirstJoinSQL;
        bool reorderable { false };
        // A row whose key path passes a to-one reference to a row that is not there (left out of a
        // store made again after damage) reaches an object the store cannot load: it is left out, as
        // a fetch that meets such an object in memory leaves it out, instead of reading as nil
        // there. One condition for each path the predicate or a sort key passes through.
        std::vector<std::string> reached;
        std::set<std::string> reachedPaths;

        // Resolves a key path to a column expression, adding the joins it needs. The last key is an
        // attribute (then `attribute` is set) or a to-one relationship (its key column).
        ns::ErrorOr<std::string> column(const std::vector<std::string>& keyPath, const AttributeDescription** attribute)
        {
            *attribute = nullptr;
            const EntityDescription* entity = &root;
            std::string alias = "t0";
            std::string prefix;
            for (size_t i = 0; i < keyPath.size(); ++i) {
                auto& key = keyPath[i];
                bool last = i + 1 == keyPath.size();
                if (auto* attr = entity->attribute(key)) {
                    if (!last)
                        return makeError(kCoreDataError,
                            "The key path " + joined(keyPath) + " goes through the attribute " + key + ".");
                    if (attr->isTransient())
                        return makeError(kCoreDataError, "The transient attribute " + key + " cannot be fetched on.");
                    *attribute = attr;
                    return alias + "." + quoteIdentifier(key);
                }
                auto* relationship = entity->relationship(key);
                if (!relationship)
                    return makeError(kCoreDataError,
                        "The key path " + joined(keyPath) + " is not found in entity " + entity->name() + ".");
                if (relationship->isToMany())
                    return makeError(kCoreDataError,
                        "The key path " + joined(keyPath) + " goes through the to-many relationship " + key + ".");
                if (last)
                    return alias + "." + quoteIdentifier(key);
                prefix += (prefix.empty() ? "" : ".") + key;
                auto from = alias;
                alias = join(prefix, *relationship, alias);
                if (!joins.at(prefix).inner && reachedPaths.insert(prefix).second)
                    reached.push_back(
                        "(" + from + "." + quoteIdentifier(key) + " IS NULL OR " + alias + ".\"_pk\" IS NOT NULL)");
                entity = &relationship->destination();
                query.pathEntities.insert(entity);
            }
            return makeError(kCoreDataError, "An empty key path cannot be fetched on.");
        }

        // The alias of the destination of `relationship` read from the table `from`, which `prefix`
        // (the path to the destination) reaches; the first use of a path joins its table.
        std::string join(
            const std::string& prefix, const RelationshipDescription& relationship, const std::string& from)
        {
            auto found = joins.find(prefix);
            if (found == joins.end()) {
                Join join { "t" + std::to_string(joins.size() + 1), innerPaths.contains(prefix) };
                auto table = quoteIdentifier(relationship.destination().name()) + " " + join.alias + " ON " + join.alias
                    + ".\"_pk\" = " + from + "." + quoteIdentifier(relationship.name());
                joinSQL += (join.inner ? " JOIN " : " LEFT JOIN ") + table;
                rootFirstJoinSQL += (join.inner ? " CROSS JOIN " : " LEFT JOIN ") + table;
                reorderable = reorderable || join.inner;
                found = joins.emplace(prefix, join).first;
            }
            return found->second.alias;
        }

        // The destinations of the fetched entity's own to-one relationships that key paths prefetch,
        // joined and their columns added to `select`, each once. Tables further along are left to a
        // query of their own: their rows repeat for many rows (a course for each of its classes),
        // and SQLite would read every column of them again for each one.
        void joinPrefetched(const std::vector<std::string>& keyPaths, std::string& select)
        {
            int column = int(countSelected(root));
            std::set<std::string> joined;
            for (auto& path : keyPaths) {
                auto key = path.substr(0, path.find('.'));
                auto* relationship = root.relationship(key);
                if (!relationship || relationship->isToMany() || !joined.insert(key).second)
                    continue;
                auto alias = join(key, *relationship, "t0");
                auto& destination = relationship->destination();
                select += ", ";
                appendRowColumns(select, destination, alias);
                query.joined.push_back({ &destination, column });
                column += int(countSelected(destination));
            }
        }

        static std::string joined(const std::vector<std::string>& keyPath)
        {
            std::string out;
            for (auto& key : keyPath)
                out += (out.empty() ? "" : ".") + key;
            return out;
        }

        ns::Value bindValue(const AttributeDescription* attribute, const ns::Value& value)
        {
            return attribute ? attribute->coerce(value) : value;
        }

        // Collects the join paths whose nil would make a top-level conjunct false anyway.
        void collectInner(const Predicate::Node& node)
        {
            if (node.kind == Kind::And) {
                for (auto& child : node.children)
                    collectInner(*child.node());
                return;
            }
            if (node.kind != Kind::Comparison || node.keyPath.size() < 2 || node.op == Op::NotEqual)
                return;
            if (node.value.isNull())
                return;
            if (node.op == Op::In) {
                for (auto& element : node.value.array()) {
                    if (element.isNull())
                        return;
                }
            }
            std::string prefix;
            for (size_t i = 0; i + 1 < node.keyPath.size(); ++i) {
                prefix += (prefix.empty() ? "" : ".") + node.keyPath[i];
                innerPaths.insert(prefix);
            }
        }

        // SQL that is never NULL where it matters: under an odd number of NOTs a NULL comparison would
        // turn into true, so those comparisons are written null-safe.
        ns::ErrorOr<std::string> condition(const Predicate::Node& node, bool negated)
        {
            switch (node.kind) {
            case Kind::True:
                return std::string("1");
            case Kind::False:
                return std::string("0");
            case Kind::And:
            case Kind::Or: {
                std::string out;
                for (auto& child : node.children) {
                    auto part = condition(*child.node(), negated);
                    if (part.isError())
                        return part.error();
                    out += (out.empty() ? "(" : (node.kind == Kind::And ? " AND " : " OR ")) + part.value();
                }
                return out.empty() ? std::string(node.kind == Kind::And ? "1" : "0") : out + ")";
            }
            case Kind::Not: {
                auto inner = condition(*node.children.front().node(), !negated);
                if (inner.isError())
                    return inner.error();
                return "(NOT " + inner.value() + ")";
            }
            case Kind::Comparison:
                break;
            }
            const AttributeDescription* attribute = nullptr;
            auto columnOr = column(node.keyPath, &attribute);
            if (columnOr.isError())
                return columnOr.error();
            auto& col = columnOr.value();
            if (node.op == Op::In) {
                bool hasNil = false;
                std::string list;
                for (auto& element : node.value.array()) {
                    if (element.isNull()) {
                        hasNil = true;
                        continue;
                    }
                    list += list.empty() ? "?" : ", ?";
                    query.binds.push_back(bindValue(attribute, element));
                }
                std::string in
                    = list.empty() ? std::string("0") : "(" + col + " IN (" + list + ") AND " + col + " IS NOT NULL)";
                return hasNil ? "(" + col + " IS NULL OR " + in + ")" : in;
            }
            if (node.value.isNull()) {
                switch (node.op) {
                case Op::Equal:
                    return col + " IS NULL";
                case Op::NotEqual:
                    return col + " IS NOT NULL";
                default:
                    return std::string("0");
                }
            }
            query.binds.push_back(bindValue(attribute, node.value));
            static const char* const symbols[] = { "=", "!=", "<", "<=", ">", ">=" };
            switch (node.op) {
            case Op::Equal:
                return negated ? col + " IS ?" : col + " = ?";
            case Op::NotEqual:
                return col + " IS NOT ?";
            default:
                if (!negated)
                    return col + " " + symbols[int(node.op)] + " ?";
                return "(" + col + " " + symbols[int(node.op)] + " ? AND " + col + " IS NOT NULL)";
            }
        }
    };

} // namespace

ns::ErrorOr<QueryBuilder::Query> QueryBuilder::compile(const EntityDescription& entity, const FetchRequest& request,
    Mode mode, bool withPredicate, bool withOrderAndLimit, Prefetch prefetch)
{
    Query query;
    Builder builder { entity, query, {}, {}, {}, {}, {}, false, {}, {} };
    std::string where;
    auto* node = request.predicate.node();
    if (node && withPredicate) {
        builder.collectInner(*node);
        auto condition = builder.condition(*node, false);
        if (condition.isError())
            return condition.error();
        where = " WHERE (" + condition.value() + ")";
    } else if (node) {
        // Still checked, and its paths still reported, though the store does not apply it.
        Query scratch;
        Builder check { entity, scratch, {}, {}, {}, {}, {}, false, {}, {} };
        auto condition = check.condition(*node, false);
        if (condition.isError())
            return condition.error();
        query.pathEntities.insert(scratch.pathEntities.begin(), scratch.pathEntities.end());
    }
    std::string order;
    if (mode != Mode::Count) {
        for (auto& descriptor : request.sortDescriptors) {
            const AttributeDescription* attribute = nullptr;
            std::vector<std::string> keyPath;
            size_t start = 0;
            while (start <= descriptor.keyPath.size()) {
                size_t dot = descriptor.keyPath.find('.', start);
                if (dot == std::string::npos)
                    dot = descriptor.keyPath.size();
                keyPath.push_back(descriptor.keyPath.substr(start, dot - start));
                start = dot + 1;
            }
            auto col = builder.column(keyPath, &attribute);
            if (col.isError())
                return col.error();
            if (withOrderAndLimit)
                order += (order.empty() ? " ORDER BY " : ", ") + col.value() + (descriptor.ascending ? "" : " DESC");
        }
        if (withOrderAndLimit)
            order += (order.empty() ? " ORDER BY " : ", ") + std::string("t0.\"_pk\"");
    }
    std::string select;
    switch (mode) {
    case Mode::Rows:
        select = "SELECT ";
        appendRowColumns(select, entity, "t0");
        if (prefetch == Prefetch::Joined && !request.relationshipKeyPathsForPrefetching.empty())
            builder.joinPrefetched(request.relationshipKeyPathsForPrefetching, select);
        break;
    case Mode::Keys:
        select = "SELECT t0.\"_pk\"";
        break;
    case Mode::Count:
        select = "SELECT count(*)";
        break;
    }
    for (auto& condition : builder.reached)
        where += (where.empty() ? " WHERE " : " AND ") + condition;
    auto from = " FROM " + quoteIdentifier(entity.name()) + " t0";
    query.sql = select + from + builder.joinSQL + where + order;
    if (builder.reorderable && mode != Mode::Count) {
        query.rootFirstSQL = select + from + builder.rootFirstJoinSQL + where + order;
        query.entity = &entity;
    }
    if (withOrderAndLimit && request.fetchLimit && mode != Mode::Count) {
        query.sql += " LIMIT ?";
        if (!query.rootFirstSQL.empty())
            query.rootFirstSQL += " LIMIT ?";
        query.boundLimit = true;
        query.limit = request.fetchLimit;
    }
    return query;
}

ns::ErrorOr<void> QueryBuilder::run(
    SQLiteStore& store, const Query& query, Mode mode, size_t* count, const std::function<void(sqlite3_stmt*)>& row)
{
    // The values bound, as the store remembers how many rows a statement gave for them.
    std::string planKey;
    if (!query.rootFirstSQL.empty()) {
        planKey = query.sql;
        for (auto& value : query.binds) {
            planKey += '\0';
            planKey += value.kind() == ns::Value::Kind::Object ? std::to_string(boundKey(store, value))
                                                               : value.description();
        }
    }
    bool rootFirst = !planKey.empty() && store.readsRootFirst(planKey);
    auto statement = NS_TRY(store.statement(rootFirst ? query.rootFirstSQL : query.sql));
    int index = 1;
    for (auto& value : query.binds) {
        switch (value.kind()) {
        case ns::Value::Kind::Null:
        case ns::Value::Kind::Array:
        case ns::Value::Kind::Dictionary:
            sqlite3_bind_null(statement, index);
            break;
        case ns::Value::Kind::Bool:
        case ns::Value::Kind::Integer:
            if (value.isUnsigned() && value.unsignedIntegerValue() > uint64_t(INT64_MAX))
                sqlite3_bind_double(statement, index, double(value.unsignedIntegerValue()));
            else
                sqlite3_bind_int64(statement, index, value.integerValue());
            break;
        case ns::Value::Kind::Real:
            sqlite3_bind_double(statement, index, value.doubleValue());
            break;
        case ns::Value::Kind::Date:
            sqlite3_bind_double(statement, index, value.date().timeIntervalSinceReferenceDate());
            break;
        case ns::Value::Kind::String:
            sqlite3_bind_text(statement, index, value.string().data(), int(value.string().size()), SQLITE_TRANSIENT);
            break;
        case ns::Value::Kind::Data:
            sqlite3_bind_blob(statement, index, value.data().bytes(), int(value.data().length()), SQLITE_TRANSIENT);
            break;
        case ns::Value::Kind::Object:
            sqlite3_bind_int64(statement, index, boundKey(store, value));
            break;
        }
        ++index;
    }
    if (query.boundLimit)
        sqlite3_bind_int64(statement, index, int64_t(query.limit));

    int step;
    size_t rows = 0;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
        if (mode == Mode::Count) {
            if (count)
                *count += size_t(sqlite3_column_int64(statement, 0));
            continue;
        }
        ++rows;
        row(statement);
    }
    if (step != SQLITE_DONE)
        return store.sqliteError("fetching failed");
    if (!planKey.empty())
        NS_TRY(store.noteRowsRead(std::move(planKey), *query.entity, rows));
    return {};
}

} // namespace cd
