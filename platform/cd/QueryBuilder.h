#pragma once

#include "cd/FetchRequest.h"
#include "cd/SQLiteStore.h"
#include "ns/Error.h"

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace cd {

// Turns a fetch request into one SQL statement over the entity's table, joining the tables that
// to-one key paths pass through (inner joins where a conjunct of the predicate rejects nil anyway,
// left joins elsewhere so that nil on the way reads as nil). The same text serves every store of
// a coordinator; only the bound keys of objects differ.
struct QueryBuilder {
    enum class Mode { Rows, Keys, Count };

    struct Query {
        std::string sql;
        std::vector<ns::Value> binds;
        bool boundLimit { false };
        size_t limit { 0 };
        // Entities other than the fetched one that the predicate or the sort keys read.
        std::set<const EntityDescription*> pathEntities;
    };

    static ns::ErrorOr<Query> compile(
        const EntityDescription&, const FetchRequest&, Mode, bool withPredicate, bool withOrderAndLimit);
    // Runs the query and hands each row's statement to `row` (the key is column 0; in Rows mode the
    // entity's selectColumns follow from column 0 on). In Count mode, adds the count to `count`.
    static ns::ErrorOr<void> run(
        SQLiteStore&, const Query&, Mode, size_t* count, const std::function<void(sqlite3_stmt*)>& row);
};

} // namespace cd
