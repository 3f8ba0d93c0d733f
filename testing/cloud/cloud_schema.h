// The tables of the loopback cloud's state file. Ids are the services' 64-bit ids kept
// in their signed form; secrets the daemon must present again are kept as issued, the
// users' passwords only as salted PBKDF2-SHA-256 digests. Tables listed in order of
// creation keep their random ids apart from the row id, so rows read back in the order
// they were made.
#ifndef ZQE_TESTING_CLOUD_CLOUD_SCHEMA_H
#define ZQE_TESTING_CLOUD_CLOUD_SCHEMA_H

namespace zqe_cloud {

// Creates the SQLite tables and indexes of the state file in one multi-statement text. Each
// statement says IF NOT EXISTS, so running it again on a filled file keeps the rows, but a column
// added here does not reach a table that already exists. Tables refer to each other by plain id
// columns without foreign keys, so SQLite will neither reject a dangling id nor delete dependent
// rows. The components_path index is not unique: deleted and live rows may share a path. Ids under
// AUTOINCREMENT are not handed out again after their rows are deleted, which a plain INTEGER
// PRIMARY KEY does not promise.
inline constexpr const char* kCloudSchema = R"(
CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, salt BLOB NOT NULL, password_hash BLOB NOT NULL,
  cluster_id INTEGER NOT NULL, created_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS devices (
  id INTEGER NOT NULL UNIQUE, user_id INTEGER NOT NULL, registered_name TEXT, hardware_info BLOB,
  renewal_token BLOB, secret_credentials BLOB, clear_credentials BLOB,
  linked INTEGER NOT NULL DEFAULT 0, device_class TEXT, device_name TEXT, is_norvel INTEGER, has_camera INTEGER,
  os_version TEXT, protocol_version TEXT, model_number TEXT, build_info TEXT);
CREATE TABLE IF NOT EXISTS sessions (
  handle INTEGER PRIMARY KEY, user_id INTEGER NOT NULL, device_id INTEGER NOT NULL, secret BLOB NOT NULL,
  expired INTEGER NOT NULL DEFAULT 0, created_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS session_keys (
  blob BLOB PRIMARY KEY, kind TEXT NOT NULL, key BLOB NOT NULL, user_id INTEGER NOT NULL,
  device_id INTEGER NOT NULL, instance_id INTEGER NOT NULL, session_handle INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS server_keys (
  user_id INTEGER NOT NULL, device_id INTEGER NOT NULL, key BLOB NOT NULL, PRIMARY KEY (user_id, device_id));
CREATE TABLE IF NOT EXISTS datasets (
  id INTEGER NOT NULL UNIQUE, user_id INTEGER NOT NULL, name TEXT NOT NULL, type INTEGER NOT NULL,
  content_type TEXT NOT NULL, created_for TEXT, cluster_id INTEGER NOT NULL,
  version INTEGER NOT NULL DEFAULT 0, last_updated INTEGER NOT NULL, UNIQUE (user_id, name));
CREATE TABLE IF NOT EXISTS subscriptions (
  user_id INTEGER NOT NULL, device_id INTEGER NOT NULL, dataset_id INTEGER NOT NULL, role INTEGER NOT NULL,
  device_root TEXT, filter TEXT, max_size INTEGER, max_files INTEGER, created_ms INTEGER NOT NULL,
  PRIMARY KEY (device_id, dataset_id));
CREATE TABLE IF NOT EXISTS components (
  id INTEGER PRIMARY KEY, dataset_id INTEGER NOT NULL, path TEXT NOT NULL, is_dir INTEGER NOT NULL,
  origin_device INTEGER NOT NULL, version INTEGER NOT NULL, created_ns INTEGER NOT NULL,
  changed_ns INTEGER NOT NULL, deleted INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS components_path ON components (dataset_id, path, deleted);
CREATE INDEX IF NOT EXISTS components_version ON components (dataset_id, version);
CREATE TABLE IF NOT EXISTS revisions (
  comp_id INTEGER NOT NULL, revision INTEGER NOT NULL, size INTEGER NOT NULL, content_hash TEXT,
  update_device INTEGER NOT NULL, last_changed INTEGER NOT NULL, object_key TEXT, preview_key TEXT,
  PRIMARY KEY (comp_id, revision));
CREATE TABLE IF NOT EXISTS objects (
  key TEXT PRIMARY KEY, token BLOB NOT NULL, user_id INTEGER NOT NULL, size INTEGER, sha1 TEXT,
  stored INTEGER NOT NULL DEFAULT 0, created_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS notices (
  id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER NOT NULL, device_id INTEGER NOT NULL, payload BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS updates (
  title_id TEXT PRIMARY KEY, version INTEGER NOT NULL, fs_size INTEGER NOT NULL, file TEXT NOT NULL,
  app_guid TEXT NOT NULL, app_version TEXT NOT NULL, app_min_version TEXT NOT NULL,
  ccd_min_version TEXT NOT NULL, app_message TEXT NOT NULL, published_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS storage_nodes (
  device_id INTEGER PRIMARY KEY, user_id INTEGER NOT NULL, name TEXT NOT NULL, routes TEXT NOT NULL,
  media_server INTEGER NOT NULL, remote_file_access INTEGER NOT NULL, access_handle INTEGER NOT NULL,
  access_ticket BLOB NOT NULL, created_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS stat_reports (
  id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER, account_id TEXT, event_info TEXT, received_ms INTEGER);
)";

}  // namespace zqe_cloud

#endif
