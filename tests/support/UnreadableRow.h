#pragma once

#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace test {

// The keys of a store table's rows, in their order ("_pk" is the object store's key column).
inline std::vector<std::string> rowKeysOf(const std::string& store, const std::string& table)
{
    auto keys = run({ "sqlite3", store, "SELECT _pk FROM \"" + table + "\" ORDER BY _pk" });
    EXPECT_EQ(keys.exitCode, 0) << keys.err;
    std::vector<std::string> rows;
    std::istringstream lines(keys.out);
    for (std::string key; std::getline(lines, key);)
        rows.push_back(key);
    return rows;
}

// While it lives, one row of a store table cannot be read: the table becomes a view whose columns
// (every one but the key, or `column` alone) raise an error on the row of that key, so every read
// of that row's values fails, while the other rows, and the keys of all of them, read as before.
// The table is put back when it goes.
class UnreadableRow {
public:
    UnreadableRow(std::string store, std::string table, const std::string& key, const std::string& column = {})
        : m_store(std::move(store))
        , m_table(std::move(table))
    {
        auto columns = run({ "sqlite3", m_store, "SELECT name FROM pragma_table_info('" + m_table + "')" });
        EXPECT_EQ(columns.exitCode, 0) << columns.err;
        std::string list;
        bool found = false;
        std::istringstream names(columns.out);
        for (std::string name; std::getline(names, name);) {
            list += list.empty() ? "" : ", ";
            if (column.empty() ? name != "_pk" : name == column) {
                found = true;
                list += "CASE WHEN _pk = " + key + " THEN abs(-9223372036854775807 - 1) ELSE \"" + name + "\" END AS \""
                    + name + "\"";
            } else {
                list += "\"" + name + "\"";
            }
        }
        EXPECT_TRUE(found) << m_table << " has no column " << (column.empty() ? "but its key" : column) << ": "
                           << columns.out;
        auto damaged = run({ "sqlite3", m_store,
            "ALTER TABLE \"" + m_table + "\" RENAME TO \"" + m_table + "Rows\"; CREATE VIEW \"" + m_table
                + "\" AS SELECT " + list + " FROM \"" + m_table + "Rows\"" });
        EXPECT_EQ(damaged.exitCode, 0) << damaged.err;
        m_works = found && damaged.exitCode == 0;
    }
    ~UnreadableRow()
    {
        if (!m_works)
            return;
        auto repaired = run({ "sqlite3", m_store,
            "DROP VIEW \"" + m_table + "\"; ALTER TABLE \"" + m_table + "Rows\" RENAME TO \"" + m_table + "\"" });
        EXPECT_EQ(repaired.exitCode, 0) << repaired.err;
    }
    UnreadableRow(const UnreadableRow&) = delete;
    UnreadableRow& operator=(const UnreadableRow&) = delete;

    bool works() const { return m_works; }

private:
    std::string m_store;
    std::string m_table;
    bool m_works { false };
};

} // namespace test
