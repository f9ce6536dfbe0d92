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
    // Whether rows read whole also carry the rows of the objects their prefetched key paths reach
    // first.
    enum class Prefetch { Separately, Joined };

    // A table joined for prefetching: its rows' selectColumns begin at `firstColumn`, and a NULL key
    // there means the row has no such object.
    struct JoinedEntity {
        const EntityDescription* entity;
        int firstColumn;
    };

    struct Query {
        std::string sql;
        std::vector<ns::Value> binds;
        bool boundLimit { false };
        size_t limit { 0 };
        // Entities other than the fetched one that the predicate or the sort keys read.
        std::set<const EntityDescription*> pathEntities;
        // With Prefetch::Joined, the tables that prefetched key paths reach through the fetched
        // entity's own to-one relationships, in the order of the paths.
        std::vector<JoinedEntity> joined;
        // With inner joins SQLite may start from a joined table's index, which costs more per row
        // than reading the fetched table in order once most of its rows match: the same query with
        // the fetched table read first.
        std::string rootFirstSQL;
        const EntityDescription* entity { nullptr };
    };

    static ns::ErrorOr<Query> compile(const EntityDescription&, const FetchRequest&, Mode, bool withPredicate,
        bool withOrderAndLimit, Prefetch = Prefetch::Separately);
    // Runs the query and hands each row's statement to `row` (the key is column 0; in Rows mode the
    // entity's selectColumns follow from column 0 on, then those of the joined tables). In Count mode, adds the count
    // to `count`.
    static ns::ErrorOr<void> run(
        SQLiteStore&, const Query&, Mode, size_t* count, const std::function<void(sqlite3_stmt*)>& row);
};

} // namespace cd
