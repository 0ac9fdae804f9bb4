/*
 * Keeps configuration objects as rows of one SQLite database, one row per object id holding the
 * object's whole encoded body. A boot_status table records the boot in which an object was marked
 * restored. Open prepares the directories and the file, opens the connection, forces WAL, full
 * sync and secure delete, and creates or checks the schema. Each public method holds mutex_ for
 * its whole use of the single connection. Writes to objects run in a Transaction begun IMMEDIATE,
 * whose destructor rolls back when an exception leaves it. Statement turns any SQLite failure into
 * a ConfigStoreException.
 */
#include "platform/configstore/sqlite_store.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/configstore/export_codec.h"
#include "platform/configstore/provider_rules.h"

namespace OrnaConfigStore {
namespace {

// Stored as the database's user_version; InitSchema refuses a file reporting any other non-zero
// version.
constexpr int kSchemaVersion = 1;

// Run once, on a database reporting version 0. Because user_version is set inside the same script
// and transaction, a file has either both tables and version 1 or neither. The WITHOUT ROWID
// tables are keyed directly by the four id parts.
constexpr const char* kSchema =
    "CREATE TABLE objects ("
    " obj_key TEXT NOT NULL, obj_group TEXT NOT NULL, obj_component TEXT NOT NULL,"
    " obj_instance TEXT NOT NULL, body TEXT NOT NULL,"
    " PRIMARY KEY (obj_key, obj_group, obj_component, obj_instance)) WITHOUT ROWID;"
    "CREATE TABLE boot_status ("
    " obj_key TEXT NOT NULL, obj_group TEXT NOT NULL, obj_component TEXT NOT NULL,"
    " obj_instance TEXT NOT NULL, boot_id TEXT NOT NULL,"
    " PRIMARY KEY (obj_key, obj_group, obj_component, obj_instance)) WITHOUT ROWID;"
    "PRAGMA user_version = 1;";

// Parameters 1 to 4 follow the order in which BindId binds key, group, component and instance; the
// scope form leaves out the instance.
constexpr const char* kIdMatch =
    " WHERE obj_key = ?1 AND obj_group = ?2 AND obj_component = ?3 AND obj_instance = ?4";
constexpr const char* kScopeMatch = " WHERE obj_key = ?1 AND obj_group = ?2 AND obj_component = ?3";

// A null handle comes only from a failed allocation in sqlite3_open_v2, so there is no handle to
// read a message from.
[[noreturn]] void ThrowSqlite(sqlite3* db, const std::string& what) {
  throw ConfigStoreException(what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

[[noreturn]] void ThrowErrno(const std::string& what, const std::string& path) {
  throw ConfigStoreException(what + " " + path + ": " + std::strerror(errno));
}

void Exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) ThrowSqlite(db, sql);
}

class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) {
      ThrowSqlite(db, "preparing a statement");
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // SQLITE_TRANSIENT makes SQLite copy the text, so the view need only live for this call. The
  // explicit size keeps any embedded NUL bytes and needs no terminator.
  Statement& Bind(int index, std::string_view text) {
    if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT) != SQLITE_OK) {
      ThrowSqlite(db_, "binding a value");
    }
    return *this;
  }
  // Binds key, group, component (1-3) and, when `withInstance`, instance (4).
  Statement& BindId(const ConfigStoreObjectId& id, bool withInstance) {
    Bind(1, id.GetKey()).Bind(2, id.GetGroup()).Bind(3, id.GetComponent());
    return withInstance ? Bind(4, id.GetInstanceId()) : *this;
  }
  // True while there is a row to read.
  bool Step() {
    // SQLITE_DONE ends the rows. Any other code, including SQLITE_BUSY once the busy timeout has
    // passed, throws.
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) ThrowSqlite(db_, "reading or writing the store");
    return false;
  }
  // The view points into SQLite's buffer and is valid only until the next Step or the statement's
  // end, so callers copy it before stepping again. A NULL column yields an empty view.
  std::string_view Text(int column) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)))
             : std::string_view();
  }
  int Int(int column) { return sqlite3_column_int(stmt_, column); }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// One transaction; rolled back unless committed. Writers take the write lock
// at the start (IMMEDIATE), so the busy timeout covers the whole wait.
class Transaction {
 public:
  // A read transaction begins deferred and takes its snapshot at its first read.
  Transaction(sqlite3* db, bool write) : db_(db) { Exec(db, write ? "BEGIN IMMEDIATE" : "BEGIN"); }
  // Runs when an exception leaves the scope before Commit. The rollback's own result is ignored,
  // since a destructor cannot throw it.
  ~Transaction() {
    if (!done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  // done_ is set only after COMMIT succeeds, so a failed commit is still rolled back by the
  // destructor.
  void Commit() {
    Exec(db_, "COMMIT");
    done_ = true;
  }

 private:
  sqlite3* db_;
  bool done_ = false;
};

// Creates the missing directories of `path`'s parent: the last one 0700,
// those above it 0755. Existing directories are left as they are.
void MakeParentDirectories(const std::string& path) {
  // Example: "/var/lib/x/s.db" gives the parent "/var/lib/x". The loop stops at each slash and at
  // the end, making "/var" and "/var/lib" with 0755 and "/var/lib/x" with 0700. A path with no
  // slash, or whose parent is the root, needs nothing. Starting at 1 skips the empty prefix before
  // a leading slash.
  size_t last = path.rfind('/');
  if (last == std::string::npos || last == 0) return;
  std::string parent = path.substr(0, last);
  for (size_t pos = 1; pos <= parent.size(); ++pos) {
    if (pos != parent.size() && parent[pos] != '/') continue;
    std::string prefix = parent.substr(0, pos);
    // EEXIST counts as success whatever already sits at that path.
    if (mkdir(prefix.c_str(), pos == parent.size() ? 0700 : 0755) != 0 && errno != EEXIST) {
      ThrowErrno("cannot create directory", prefix);
    }
  }
}

// Creates the file 0600 before SQLite does (SQLite would use 0644); its
// journal files take the same mode.
// Creates the database file (0600) when missing and takes away the access of
// others from an existing one. A link, or anything but a plain file, is
// refused: the store would write (and narrow the mode of) what it points to.
void PrepareFile(const std::string& path) {
  // O_NONBLOCK keeps the open from blocking on a FIFO, which fstat then refuses.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) ThrowErrno("cannot open", path);
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    throw ConfigStoreException("cannot open " + path + ": not a plain file");
  }
  // The mode is narrowed only on a file owned by this user; a file with another owner is left as
  // it is.
  if ((st.st_mode & 077) != 0 && st.st_uid == geteuid()) fchmod(fd, 0600);
  close(fd);
}

void InitSchema(sqlite3* db) {
  // The version is read and the schema created under one write lock. So when two processes open a
  // new file at once, only the first creates the tables; the second waits and then reads version
  // 1.
  Transaction txn(db, true);
  int current = 0;
  {
    Statement version(db, "PRAGMA user_version");
    // A new, empty file reports 0.
    if (version.Step()) current = version.Int(0);
  }
  if (current == 0) {
    Exec(db, kSchema);
  } else if (current != kSchemaVersion) {
    throw ConfigStoreException("unsupported store schema version " + std::to_string(current));
  }
  txn.Commit();
}

const std::string& BootId() {
  // Read once per process. The kernel gives a new boot id at each boot, so a boot_status row
  // matches only in the boot that wrote it. An empty read gives "unknown".
  static const std::string id = [] {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string line;
    std::getline(in, line);
    return line.empty() ? std::string("unknown") : line;
  }();
  return id;
}

// The instance may be empty; only key, group and component are required.
void CheckTopLevelId(const ConfigStoreObjectId& id) {
  if (id.GetKey().empty() || id.GetGroup().empty() || id.GetComponent().empty()) {
    throw ConfigStoreException("incomplete object id " + id.ToString());
  }
}

// No option or flag is supported, so any non-zero value is refused rather than ignored.
void CheckOptions(int options) {
  if (options != 0) throw ConfigStoreException("unsupported option " + std::to_string(options));
}

ConfigStoreObjectPtr Decode(const ConfigStoreObjectId& id, std::string_view body) {
  auto object = std::make_shared<ConfigStoreObject>(id);
  Codec::DecodeBody(body, *object);
  return object;
}

// Called inside the caller's transaction, so the answer holds until that transaction ends.
bool Exists(sqlite3* db, const ConfigStoreObjectId& id) {
  Statement select(db, std::string("SELECT 1 FROM objects") + kIdMatch);
  return select.BindId(id, true).Step();
}

// verb is INSERT OR REPLACE for a single write and plain INSERT for an import. In an import, a
// second object with the same id hits the primary key, which makes Step throw and rolls the whole
// import back.
void Insert(sqlite3* db, const ConfigStoreObject& object, const char* verb) {
  std::string body = Codec::EncodeBody(object);
  // The encoded body may hold credentials and keys; it is handed to WipeOnExit for the rest of
  // this scope.
  Groundwork::WipeOnExit wipe(body);
  Statement insert(db, std::string(verb) +
                           " INTO objects (obj_key, obj_group, obj_component, obj_instance, body)"
                           " VALUES (?1, ?2, ?3, ?4, ?5)");
  insert.BindId(object.GetConfigStoreObjectId(), true).Bind(5, body).Step();
}

}  // namespace

std::shared_ptr<SqliteConfigStore> SqliteConfigStore::Open(const std::string& path,
                                                           std::chrono::milliseconds busyTimeout) {
  // The directories and the file are prepared before SQLite opens the path, so the file has mode
  // 0600 from the start.
  if (path.empty()) throw ConfigStoreException("empty store path");
  MakeParentDirectories(path);
  PrepareFile(path);
  sqlite3* db = nullptr;
  // NOMUTEX drops SQLite's own locking of the connection, since mutex_ serialises it instead.
  // NOFOLLOW again refuses a link.
  int rc =
      sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
  // From here the store owns the handle and closes it on every path.
  std::shared_ptr<SqliteConfigStore> store(new SqliteConfigStore(db, path));
  // sqlite3_open_v2 hands back a handle even when it fails. The check therefore comes after the
  // store has taken the handle, so the destructor closes it.
  if (rc != SQLITE_OK) ThrowSqlite(db, "cannot open " + path);
  // Sets how long this connection waits for another process's lock before a statement fails with
  // SQLITE_BUSY.
  sqlite3_busy_timeout(db, static_cast<int>(busyTimeout.count()));
  sqlite3_extended_result_codes(db, 1);

  {
    Statement journal(db, "PRAGMA journal_mode = WAL");
    if (!journal.Step() || journal.Text(0) != "wal") {
      throw ConfigStoreException("cannot use write-ahead logging for " + path);
    }
  }
  // These settings belong to the connection, so each Open sets them again; ReadDurability reports
  // them back.
  Exec(db, "PRAGMA synchronous = FULL; PRAGMA secure_delete = ON");
  InitSchema(db);
  return store;
}

// sqlite3_close_v2 accepts a null handle and defers the close until all statements are finalized.
SqliteConfigStore::~SqliteConfigStore() { sqlite3_close_v2(db_); }

// Lets callers confirm the settings Open requested, for example synchronous 2 for FULL.
SqliteConfigStore::Durability SqliteConfigStore::ReadDurability() {
  std::lock_guard<std::mutex> lock(mutex_);
  Durability d;
  Statement journal(db_, "PRAGMA journal_mode");
  if (journal.Step()) d.journalMode = std::string(journal.Text(0));
  Statement synchronous(db_, "PRAGMA synchronous");
  if (synchronous.Step()) d.synchronous = synchronous.Int(0);
  Statement secureDelete(db_, "PRAGMA secure_delete");
  if (secureDelete.Step()) d.secureDelete = secureDelete.Int(0) != 0;
  return d;
}

// The id is checked before locking. A missing row gives null rather than an exception.
ConfigStoreObjectPtr SqliteConfigStore::GetObject(const ConfigStoreObjectId& id) {
  CheckTopLevelId(id);
  std::lock_guard<std::mutex> lock(mutex_);
  Statement select(db_, std::string("SELECT body FROM objects") + kIdMatch);
  select.BindId(id, true);
  return select.Step() ? Decode(id, select.Text(0)) : nullptr;
}

void SqliteConfigStore::Store(const ConfigStoreObject& object, bool mustExist) {
  const auto& id = object.GetConfigStoreObjectId();
  CheckTopLevelId(id);
  std::lock_guard<std::mutex> lock(mutex_);
  // The existence check and the write share one IMMEDIATE transaction, so no other process can
  // delete or add the row between them.
  Transaction txn(db_, true);
  if (mustExist && !Exists(db_, id)) {
    throw ConfigStoreException("object " + id.ToString() + " does not exist");
  }
  // REPLACE overwrites the whole body of an existing row; nothing of the old tree is merged.
  Insert(db_, object, "INSERT OR REPLACE");
  txn.Commit();
}

void SqliteConfigStore::WriteObject(const ConfigStoreObjectPtr& object, int options) {
  CheckOptions(options);
  if (!object) throw ConfigStoreException("no object to write");
  Store(*object, false);
}

void SqliteConfigStore::UpdateObject(const ConfigStoreObjectPtr& object, int options) {
  CheckOptions(options);
  if (!object) throw ConfigStoreException("no object to update");
  Store(*object, true);
}

bool SqliteConfigStore::DeleteObject(const ConfigStoreObjectId& id) {
  CheckTopLevelId(id);
  std::lock_guard<std::mutex> lock(mutex_);
  Transaction txn(db_, true);
  Statement remove(db_, std::string("DELETE FROM objects") + kIdMatch);
  remove.BindId(id, true).Step();
  // sqlite3_changes counts the rows changed by the last statement, so false means no row had this
  // id.
  bool removed = sqlite3_changes(db_) > 0;
  txn.Commit();
  return removed;
}

// Takes no lock itself: every caller already holds mutex_. Rows come in instance order, and each
// object's id is the scope with the row's instance.
std::vector<ConfigStoreObjectPtr> SqliteConfigStore::SelectScope(const ConfigStoreObjectId& scope) {
  CheckTopLevelId(scope);
  Statement select(db_, std::string("SELECT obj_instance, body FROM objects") + kScopeMatch +
                            " ORDER BY obj_instance");
  select.BindId(scope, false);
  std::vector<ConfigStoreObjectPtr> objects;
  while (select.Step()) {
    ConfigStoreObjectId id = scope;
    id.SetInstanceId(std::string(select.Text(0)));
    objects.push_back(Decode(id, select.Text(1)));
  }
  return objects;
}

std::vector<ConfigStoreObjectPtr> SqliteConfigStore::GetObjectsByFilter(
    const FilterSpecObject& filter) {
  std::lock_guard<std::mutex> lock(mutex_);
  return SelectScope(filter.GetConfigStoreObjectId());
}

std::string SqliteConfigStore::Export(const std::vector<FilterSpecObject>& filters) {
  std::vector<ConfigStoreObjectId> scopes;
  std::vector<ConfigStoreObjectPtr> objects;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Without this, each SelectScope would be a separate read, and a writer in another process
    // could commit between two scopes.
    Transaction snapshot(db_, false);  // one consistent view across the filters
    for (const auto& filter : filters) {
      const auto& scope = filter.GetConfigStoreObjectId();
      // Filters of the same scope are read only once. So two filters for one key, group and
      // component give each object once.
      if (std::find_if(scopes.begin(), scopes.end(),
                       [&](const auto& s) { return s.SameScope(scope); }) != scopes.end()) {
        continue;
      }
      auto selected = SelectScope(scope);
      scopes.push_back(scope);
      objects.insert(objects.end(), selected.begin(), selected.end());
    }
    snapshot.Commit();
  }
  // Encoding happens after the lock is released.
  return Codec::EncodeExport(scopes, std::move(objects));
}

bool SqliteConfigStore::ImportContents(Codec::ExportContents contents,
                                       std::vector<ErrorInfo>& errors) {
  std::string error;
  // Provider rules are checked on the whole content before any lock or transaction is taken. A
  // refused import therefore leaves the store untouched and reports a single error.
  if (!ProviderRules::CheckProviderRecords(contents.objects, error)) {
    errors.push_back({std::move(error)});
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  Transaction txn(db_, true);
  // Each exported scope is emptied before the inserts, so an object missing from the import is
  // deleted, while objects of scopes not listed stay. It is all one transaction, so any failure
  // leaves the store as it was.
  for (const auto& scope : contents.scopes) {
    Statement remove(db_, std::string("DELETE FROM objects") + kScopeMatch);
    remove.BindId(scope, false).Step();
  }
  for (const auto& object : contents.objects) Insert(db_, *object, "INSERT");
  txn.Commit();
  return true;
}

std::vector<ConfigStoreObjectPtr> SqliteConfigStore::GetDesiredUserConfigInstances(
    const ConfigStoreObjectId& id, int flags) {
  // flags must be 0. The result is every object in id's scope, whatever id's instance.
  CheckOptions(flags);
  std::lock_guard<std::mutex> lock(mutex_);
  return SelectScope(id);
}

void SqliteConfigStore::SetBootStatus(const ConfigStoreObjectId& id, bool restored) {
  CheckTopLevelId(id);
  std::lock_guard<std::mutex> lock(mutex_);
  // Marking writes the current boot id, replacing any earlier mark; unmarking deletes the row.
  // Each is a single statement without a Transaction.
  if (restored) {
    Statement mark(db_,
                   "INSERT OR REPLACE INTO boot_status"
                   " (obj_key, obj_group, obj_component, obj_instance, boot_id)"
                   " VALUES (?1, ?2, ?3, ?4, ?5)");
    mark.BindId(id, true).Bind(5, BootId()).Step();
  } else {
    Statement unmark(db_, std::string("DELETE FROM boot_status") + kIdMatch);
    unmark.BindId(id, true).Step();
  }
}

bool SqliteConfigStore::GetBootStatus(const ConfigStoreObjectId& id) {
  CheckTopLevelId(id);
  std::lock_guard<std::mutex> lock(mutex_);
  Statement select(db_, std::string("SELECT boot_id FROM boot_status") + kIdMatch);
  // True only for a row written in this boot; a row from an earlier boot, or no row, gives false.
  return select.BindId(id, true).Step() && select.Text(0) == BootId();
}

}  // namespace OrnaConfigStore
