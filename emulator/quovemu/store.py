"""The emulator's persistent state: one SQLite file in the data folder, used by every request thread
under one lock."""
import json
import os
import sqlite3
import threading
from contextlib import contextmanager

# Object types and states as the cloud API sends them.
TRUNK_ROOT, DIR, SYNC_ROOT, FILE, ENC_FILE, TRASH_ROOT, SCHED_ROOT, HOST = 0, 100, 125, 200, 300, 400, 700, 800
INCOMPLETE, COMPLETE, SUPER_COMPLETE, SYNC, LOCAL_DELETED, VERSION, TRASH, DEL_TRASH, PURGED = \
    0, 100, 110, 125, 175, 300, 700, 800, 850
ACTIVE_STATES = (COMPLETE, SUPER_COMPLETE, SYNC)
GONE_STATES = (DEL_TRASH, PURGED)
FIRST_SYNC_EVENT = 1001

SCHEMA = """
create table if not exists accounts (
  id integer primary key autoincrement, email text not null unique collate nocase,
  password_hash text not null, state text not null default 'active', created text not null,
  capacity integer not null default 10737418240, max_file_length integer not null default 5368709120,
  exceed_status integer not null default 400, usage_override text, keychain text not null,
  time_zone_offset integer not null default 0,
  root_id integer, trash_id integer, devices_id integer, sync_id integer);
create table if not exists sessions (digest text primary key, account_id integer not null, created real);
create table if not exists refresh_tokens (digest text primary key, account_id integer not null);
create table if not exists ozu_codes (digest text primary key, account_id integer not null);
create table if not exists objects (
  id integer primary key autoincrement, account_id integer not null, parent_id integer not null,
  type integer not null, state integer not null, name text not null, size integer not null default 0,
  stored_size integer not null default 0, last_modified text not null, last_changed text not null,
  uploaded text not null, share_token text not null default '', share_owner integer not null default 0,
  storage_key text, etag text, sha1 text, encrypted_hash_key text, token_method text,
  crypto_method text, pending integer not null default 0, frozen_delay integer,
  local_path text not null default '', replaces integer not null default 0);
create index if not exists objects_parent on objects (parent_id, name);
create index if not exists objects_storage on objects (storage_key);
create table if not exists stored (
  key text primary key, account_id integer not null, size integer not null, etag text not null,
  md5 text not null, path text not null, created text not null);
create index if not exists stored_content on stored (account_id, md5, size);
create table if not exists uploads (
  upload_id text primary key, key text not null, created text not null);
create table if not exists parts (
  upload_id text not null, number integer not null, etag text not null, md5 text not null,
  size integer not null, path text not null, primary key (upload_id, number));
create table if not exists credentials (
  access_key text primary key, secret text not null, token text not null, key text not null,
  account_id integer not null, object_id integer not null, valid integer not null default 1);
create table if not exists grants (
  digest text primary key, key text not null, method text not null, account_id integer not null);
create table if not exists devices (
  id integer primary key, account_id integer not null, name text not null, doc text not null);
create table if not exists configs (
  device_id integer not null, kind text not null, doc text not null, generation integer not null,
  primary key (device_id, kind));
create table if not exists device_actions (
  id integer primary key autoincrement, device_id integer not null, action_type integer not null,
  message text not null default '', delivered integer not null default 0);
create table if not exists sync_events (
  id integer primary key autoincrement, account_id integer not null, object_id integer not null,
  parent_id integer not null, share_token text not null default '', type integer not null);
create table if not exists shares (
  id integer primary key autoincrement, account_id integer not null, doc text not null);
create table if not exists reports (
  id integer primary key autoincrement, device_id integer not null, kind text not null,
  job text not null default '', doc text not null, created text not null);
create table if not exists links (
  id integer primary key autoincrement, account_id integer not null, object_ids text not null,
  password_protected integer not null, created text not null);
create table if not exists service (key text primary key, value text not null);
-- Bytes of committed files (types 200 and 300) per account and state, kept by the triggers below.
create table if not exists usage_totals (
  account_id integer not null, state integer not null, total integer not null, primary key (account_id, state));
create trigger if not exists usage_on_insert after insert on objects
  when new.pending = 0 and new.type in (200, 300) begin
  insert into usage_totals values (new.account_id, new.state, new.stored_size)
    on conflict (account_id, state) do update set total = total + excluded.total; end;
create trigger if not exists usage_on_delete after delete on objects
  when old.pending = 0 and old.type in (200, 300) begin
  update usage_totals set total = total - old.stored_size where account_id = old.account_id and state = old.state; end;
create trigger if not exists usage_on_update_old after update of account_id, state, pending, type, stored_size on objects
  when old.pending = 0 and old.type in (200, 300) begin
  update usage_totals set total = total - old.stored_size where account_id = old.account_id and state = old.state; end;
create trigger if not exists usage_on_update_new after update of account_id, state, pending, type, stored_size on objects
  when new.pending = 0 and new.type in (200, 300) begin
  insert into usage_totals values (new.account_id, new.state, new.stored_size)
    on conflict (account_id, state) do update set total = total + excluded.total; end;
"""

DEFAULT_FEATURES = {"sync": True, "link": True}
DEFAULT_COMPRESSION = ["txt", "log", "csv", "xml", "json", "html", "doc", "xls", "ppt", "sql"]


class Store:
    def __init__(self, folder, write_lock=None):
        self.folder = folder
        self.objects_dir = os.path.join(folder, "objects")
        os.makedirs(self.objects_dir, exist_ok=True)
        self._lock = threading.RLock()
        # Worker processes on one file take turns to write under this lock (made before they were
        # forked): SQLite's own busy wait sleeps in steps of up to 100 ms, which made several workers
        # slower than one. Readers need no turn: the write-ahead log keeps their snapshot.
        self._writers = write_lock
        self._writing = False
        path = os.path.join(folder, "state.sqlite")
        # It holds password hashes: private from its first byte (SQLite gives its journals the same mode).
        os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_CLOEXEC, 0o600))
        os.chmod(path, 0o600)
        self._db = sqlite3.connect(path, check_same_thread=False, isolation_level=None, timeout=30)
        self._db.row_factory = sqlite3.Row
        with self._writer():
            self._db.execute("pragma journal_mode=wal")
            # A stand-in service need not survive a power cut: commits skip the sync, which otherwise
            # made every request that changes state wait for the disk.
            self._db.execute("pragma synchronous=normal")
            counted = self._has_table("usage_totals")
            self._db.executescript(SCHEMA)
            if not counted:
                self._count_usage()
            # The service numbers sync events service-wide and is long past the first numbers. A device
            # whose feed was empty keeps 1 as its place, "before every event": a fresh service handing
            # out 1 would have that event skipped.
            self._db.execute("insert into sqlite_sequence (name, seq) select 'sync_events', ? where not exists "
                             "(select 1 from sqlite_sequence where name = 'sync_events')", (FIRST_SYNC_EVENT - 1,))

    def _has_table(self, name):
        return self._db.execute("select 1 from sqlite_master where type = 'table' and name = ?",
                                (name,)).fetchone() is not None

    def _count_usage(self):
        """Fills the running totals once for a state file made before they were kept."""
        self._db.execute("insert or replace into usage_totals select account_id, state, sum(stored_size) from objects "
                         "where pending = 0 and type in (?, ?) group by account_id, state", (FILE, ENC_FILE))

    @contextmanager
    def _writer(self):
        """The connection to oneself, and with worker processes the turn to write (held once per write,
        however deeply a transaction nests its statements)."""
        with self._lock:
            if self._writers is None or self._writing:
                yield
                return
            with self._writers:
                self._writing = True
                try:
                    yield
                finally:
                    self._writing = False

    @contextmanager
    def tx(self):
        """One write transaction; every statement of a request that changes state runs inside one."""
        with self._writer():
            self._db.execute("begin immediate")
            try:
                yield self
            except BaseException:
                self._db.execute("rollback")
                raise
            self._db.execute("commit")

    def all(self, sql, params=()):
        with self._lock:
            return self._db.execute(sql, params).fetchall()

    def one(self, sql, params=()):
        with self._lock:
            return self._db.execute(sql, params).fetchone()

    def run(self, sql, params=()):
        with self._writer():
            return self._db.execute(sql, params).lastrowid

    def close(self):
        with self._lock:
            self._db.close()

    # Service-wide values.
    def get_value(self, key, default):
        row = self.one("select value from service where key = ?", (key,))
        return default if row is None else json.loads(row["value"])

    def set_value(self, key, value):
        self.run("insert or replace into service (key, value) values (?, ?)", (key, json.dumps(value)))

    # Accounts.
    def account_by_email(self, email):
        return self.one("select * from accounts where email = ?", (email,))

    def account(self, account_id):
        return self.one("select * from accounts where id = ?", (account_id,))

    def create_account(self, email, pw_hash, now_iso, keychain):
        """Makes the account and the special objects of its tree; returns the account row."""
        with self.tx():
            account_id = self.run(
                "insert into accounts (email, password_hash, created, keychain) values (?, ?, ?, ?)",
                (email, pw_hash, now_iso, keychain))
            root = self.insert_object(account_id, 0, TRUNK_ROOT, COMPLETE, "", now_iso)
            self.run("update objects set parent_id = id where id = ?", (root,))
            trash = self.insert_object(account_id, root, TRASH_ROOT, COMPLETE, "Trash", now_iso)
            devices = self.insert_object(account_id, root, SCHED_ROOT, COMPLETE, "Devices", now_iso)
            sync = self.insert_object(account_id, root, SYNC_ROOT, SYNC, "Zevuvivazo", now_iso)
            self.run("update accounts set root_id = ?, trash_id = ?, devices_id = ?, sync_id = ? where id = ?",
                     (root, trash, devices, sync, account_id))
        return self.account(account_id)

    # Objects.
    def insert_object(self, account_id, parent_id, obj_type, state, name, now_iso, **fields):
        columns = {"account_id": account_id, "parent_id": parent_id, "type": obj_type, "state": state,
                   "name": name, "last_modified": fields.pop("last_modified", now_iso),
                   "last_changed": now_iso, "uploaded": now_iso}
        columns.update(fields)
        names = ", ".join(columns)
        marks = ", ".join("?" for _ in columns)
        return self.run(f"insert into objects ({names}) values ({marks})", tuple(columns.values()))

    def object(self, account_id, object_id):
        return self.one("select * from objects where id = ? and account_id = ?", (object_id, account_id))

    def update_object(self, object_id, **fields):
        sets = ", ".join(f"{k} = ?" for k in fields)
        self.run(f"update objects set {sets} where id = ?", tuple(fields.values()) + (object_id,))

    def children(self, parent_id, account_id):
        return self.all("select * from objects where parent_id = ? and account_id = ? and id != parent_id "
                        "and pending = 0", (parent_id, account_id))

    def active_child(self, parent_id, name, account_id):
        marks = ",".join("?" for _ in ACTIVE_STATES)
        return self.one(f"select * from objects where parent_id = ? and name = ? and account_id = ? "
                        f"and id != parent_id and pending = 0 and state in ({marks}) order by id desc",
                        (parent_id, name, account_id) + ACTIVE_STATES)

    def object_path(self, row):
        """The cloud path of an object, from the account root down."""
        names = []
        seen = set()
        while row is not None and row["id"] != row["parent_id"] and row["id"] not in seen:
            seen.add(row["id"])
            names.append(row["name"])
            row = self.one("select * from objects where id = ?", (row["parent_id"],))
        return "/" + "/".join(reversed(names))

    def has_ancestor(self, account_id, object_id, ancestor_id):
        """Whether the object of the account is `ancestor_id` or lies below it; one query however deep
        the tree (UNION drops a row seen before, so a cycle ends the walk)."""
        return self.one("with recursive up(id, parent_id) as ("
                        "select id, parent_id from objects where id = ? and account_id = ? union "
                        "select o.id, o.parent_id from objects o join up on o.id = up.parent_id "
                        "where up.id != up.parent_id and o.account_id = ?) "
                        "select 1 from up where id = ? limit 1",
                        (object_id, account_id, account_id, ancestor_id)) is not None

    def subtree_ids(self, object_id):
        ids, todo = [], [object_id]
        while todo:
            current = todo.pop()
            ids.append(current)
            todo.extend(r["id"] for r in self.all(
                "select id from objects where parent_id = ? and id != parent_id", (current,)))
        return ids

    def usage(self, account_id, account=None):
        """Bytes of current files, archived (locally deleted), older versions and trash; `account`: the
        account's row when the caller has it."""
        sums = {"activeSize": 0, "archivedSize": 0, "versionSize": 0, "trashSize": 0}
        # Triggers keep the totals, so an upload's quota check costs the same with a million files.
        for row in self.all("select state, total from usage_totals where account_id = ?", (account_id,)):
            key = {VERSION: "versionSize", TRASH: "trashSize", LOCAL_DELETED: "archivedSize"}.get(row["state"])
            if key is None and row["state"] in ACTIVE_STATES:
                key = "activeSize"
            if key is not None:
                sums[key] += row["total"] or 0
        sums["totalAccountSize"] = sum(sums.values())
        override = (account or self.account(account_id))["usage_override"]
        if override:
            sums.update(json.loads(override))
        return sums
