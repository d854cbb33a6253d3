#pragma once
// Runs an action once, right after the next COMMIT of a write through any SQLite connection
// opened while this object lives. Every new connection traces the end of its statements (the
// WAL hook would not do: each open sets it for checkpoints); a COMMIT ends with the write lock
// released, so the action may write as another process would in that gap.
#include <sqlite3.h>

#include <functional>
#include <mutex>
#include <string_view>
#include <utility>

namespace vestral::testing {

class AfterNextCommit {
public:
    explicit AfterNextCommit(std::function<void()> action) {
        {
            std::lock_guard lock(mutex());
            pending() = std::move(action);
            ran_ = false;
        }
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(&install));
    }
    ~AfterNextCommit() {
        sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&install));
        std::lock_guard lock(mutex());
        pending() = nullptr;
    }
    AfterNextCommit(const AfterNextCommit&) = delete;
    AfterNextCommit& operator=(const AfterNextCommit&) = delete;

    // Whether a commit came and the action ran.
    static bool ran() {
        std::lock_guard lock(mutex());
        return ran_;
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::function<void()>& pending() {
        static std::function<void()> action;
        return action;
    }
    static int install(sqlite3* db, const char**, const sqlite3_api_routines*) {
        sqlite3_trace_v2(db, SQLITE_TRACE_PROFILE, &on_statement_end, nullptr);
        return SQLITE_OK;
    }
    // Taken out under the lock and run outside it: the action's own commits come back here.
    static int on_statement_end(unsigned, void*, void* statement, void*) {
        auto* st = static_cast<sqlite3_stmt*>(statement);
        const char* sql = sqlite3_sql(st);
        if (sql == nullptr || std::string_view(sql) != "COMMIT" || sqlite3_total_changes(sqlite3_db_handle(st)) == 0) return 0;
        std::function<void()> action;
        {
            std::lock_guard lock(mutex());
            action = std::exchange(pending(), nullptr);
            if (action) ran_ = true;
        }
        if (action) action();
        return 0;
    }
    static inline bool ran_ = false;
};

}  // namespace vestral::testing
