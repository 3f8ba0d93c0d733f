// The loopback cloud's one SQLite file: a small wrapper that runs parameterised
// statements (values are always bound, never spliced into SQL) under one lock.
//
// Thread safety: every member may be called from any thread; statements run one at a
// time. Lock() hands out the lock for a sequence of statements that must see no other
// thread's writes in between (it is recursive, so the members may be called under it).
#ifndef ZQE_TESTING_CLOUD_CLOUD_DB_H
#define ZQE_TESTING_CLOUD_CLOUD_DB_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

struct sqlite3;

namespace zqe_cloud {

// A bound or read value: NULL, an integer, or bytes (text and blobs alike).
using DbValue = std::variant<std::nullptr_t, int64_t, std::string>;
using DbRow = std::vector<DbValue>;

int64_t AsInt(const DbValue& v);             // 0 for NULL or bytes
std::string AsText(const DbValue& v);        // empty for NULL; decimal for an integer
inline uint64_t AsId(const DbValue& v) { return static_cast<uint64_t>(AsInt(v)); }
inline DbValue Id(uint64_t id) { return static_cast<int64_t>(id); }

class CloudDb {
public:
    CloudDb() = default;
    ~CloudDb();
    CloudDb(const CloudDb&) = delete;
    CloudDb& operator=(const CloudDb&) = delete;

    // Opens (or makes) the file at `path` and runs `schema` (statements separated by
    // ";"). False with `*error` set when the file cannot be opened or the schema fails.
    bool Open(const std::string& path, const std::string& schema, std::string* error);
    void Close();

    std::unique_lock<std::recursive_mutex> Lock() { return std::unique_lock<std::recursive_mutex>(mu_); }

    // Runs one statement with `args` bound to its "?" in order and returns every row.
    // A failing statement throws std::runtime_error (a broken set-up: the services turn
    // it into a server error).
    std::vector<DbRow> Query(const std::string& sql, const std::vector<DbValue>& args = {});
    // The first row, or nullopt.
    std::optional<DbRow> QueryOne(const std::string& sql, const std::vector<DbValue>& args = {});
    // Runs one statement; returns the number of rows changed.
    int Exec(const std::string& sql, const std::vector<DbValue>& args = {});
    int64_t LastInsertId();

    // Runs `body` inside one transaction, committed when it returns normally and rolled
    // back when it throws (the exception goes on).
    template <typename F>
    auto InTransaction(F&& body) {
        auto lock = Lock();
        struct Leave {
            int& depth;
            ~Leave() { --depth; }
        };
        // A transaction begun inside another (on this thread: the lock is held) is part of
        // the outer one, which commits or rolls back the whole.
        if (depth_ > 0) {
            ++depth_;
            Leave leave{depth_};
            return body();
        }
        Exec("BEGIN IMMEDIATE");
        ++depth_;
        Leave leave{depth_};
        try {
            if constexpr (std::is_void_v<decltype(body())>) {
                body();
                Exec("COMMIT");
            } else {
                auto result = body();
                Exec("COMMIT");
                return result;
            }
        } catch (...) {
            Exec("ROLLBACK");
            throw;
        }
    }

private:
    std::recursive_mutex mu_;
    sqlite3* db_ = nullptr;
    int depth_ = 0;  // transactions open on the thread that holds mu_
};

}  // namespace zqe_cloud

#endif
