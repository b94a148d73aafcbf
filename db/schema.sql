/*
  Korvane database schema (version 1.9), run by scripts/create-db with isql on a new database
  (SQL dialect 3, default character set UTF8).

  Conventions
  - Keys are "id" (generator and trigger: an insert without id takes the next value; an insert with an explicit
    id moves the generator past it, so rows restored from an export never collide with later inserts).
  - Other columns are "f_" + the model's property name. Values the service only stores and serves are text.
  - Every time stamp is UTC. Time stamps the database sets itself come from UTC_NOW(), which subtracts the
    session's UTC offset (the context variable USER_SESSION.UTC_OFFSET that the service's database layer sets on
    every attachment; for other clients the TIME_ZONE_INT setting) from the local time.
*/

SET AUTODDL ON;

/* ------------------------------------------------------------------------------------------------------------
   Settings
   ------------------------------------------------------------------------------------------------------------ */

CREATE TABLE t_settings (
  f_key   VARCHAR(64) NOT NULL,
  f_value VARCHAR(1024),
  CONSTRAINT pk_t_settings PRIMARY KEY (f_key)
);

SET TERM ^ ;

CREATE FUNCTION UTC_NOW RETURNS TIMESTAMP
AS
DECLARE offs INTEGER;
BEGIN
  offs = CAST(RDB$GET_CONTEXT('USER_SESSION', 'UTC_OFFSET') AS INTEGER);
  IF (offs IS NULL) THEN
    SELECT FIRST 1 CAST(TRIM(f_value) AS INTEGER) FROM t_settings WHERE f_key = 'TIME_ZONE_INT' INTO :offs;
  RETURN DATEADD(-COALESCE(offs, 0) MINUTE TO CURRENT_TIMESTAMP);
END^

SET TERM ; ^

/* ------------------------------------------------------------------------------------------------------------
   Users, permissions, sessions
   ------------------------------------------------------------------------------------------------------------ */

CREATE EXCEPTION E_SU_USER 'The super user (id 0) cannot be deleted, nor its id, user name or type changed';

CREATE SEQUENCE gen_t_users;

CREATE TABLE t_users (
  id                  INTEGER NOT NULL,
  f_username          VARCHAR(100),
  f_email             VARCHAR(255),
  f_type              SMALLINT,
  f_password          VARCHAR(255),
  f_name              VARCHAR(255),
  f_phone             VARCHAR(64),
  f_password_token    VARCHAR(255),
  f_password_token_ts TIMESTAMP,
  f_password_reset    VARCHAR(64),
  f_data              BLOB SUB_TYPE TEXT,
  f_settings          BLOB SUB_TYPE TEXT,
  CONSTRAINT pk_t_users PRIMARY KEY (id),
  CONSTRAINT uq_t_users_username UNIQUE (f_username)
);

CREATE TABLE t_permissions (
  f_key  VARCHAR(100) NOT NULL,
  f_desc VARCHAR(255),
  CONSTRAINT pk_t_permissions PRIMARY KEY (f_key)
);

/* No foreign key to t_permissions: an assignment whose key is no permission is simply not loaded. */
CREATE TABLE t_users_permissions (
  f_user_id        INTEGER NOT NULL,
  f_permission_key VARCHAR(100) NOT NULL,
  CONSTRAINT pk_t_users_permissions PRIMARY KEY (f_user_id, f_permission_key),
  CONSTRAINT fk_t_users_permissions_user FOREIGN KEY (f_user_id) REFERENCES t_users (id) ON DELETE CASCADE
);

/* The id is the front end's session key. */
CREATE TABLE t_user_sessions (
  id            VARCHAR(255) NOT NULL,
  f_payload     BLOB SUB_TYPE TEXT,
  f_last_active VARCHAR(64),
  CONSTRAINT pk_t_user_sessions PRIMARY KEY (id)
);

/* ------------------------------------------------------------------------------------------------------------
   Controllers, commands, items, readings
   ------------------------------------------------------------------------------------------------------------ */

CREATE SEQUENCE gen_t_controllers;

CREATE TABLE t_controllers (
  id                 INTEGER NOT NULL,
  f_display_name     VARCHAR(255),
  f_name             VARCHAR(255),
  f_host             VARCHAR(255),
  f_uid              VARCHAR(255),
  f_fw_version       VARCHAR(255),
  f_mnf_info         VARCHAR(255),
  f_sys_contact      VARCHAR(255),
  f_sys_name         VARCHAR(255),
  f_sys_location     VARCHAR(255),
  f_auth_username    VARCHAR(255),
  f_auth_password    VARCHAR(255),
  f_server           SMALLINT,
  f_address          VARCHAR(255),
  f_port             INTEGER,
  f_client_id        VARCHAR(255),
  f_client_key       VARCHAR(255),
  f_refresh_interval INTEGER,
  f_update_data      SMALLINT,
  f_update_location  SMALLINT,
  f_state            SMALLINT,
  f_timezone         INTEGER,
  f_timezone_own     SMALLINT,
  CONSTRAINT pk_t_controllers PRIMARY KEY (id)
);

CREATE SEQUENCE gen_t_controller_commands;

CREATE TABLE t_controller_commands (
  id               INTEGER NOT NULL,
  f_controller_id  INTEGER NOT NULL,
  f_cmd            VARCHAR(255),
  f_type           VARCHAR(64),
  f_status         SMALLINT DEFAULT 0,
  f_translated_cmd VARCHAR(255),
  f_description    VARCHAR(255),
  f_attempts       INTEGER DEFAULT 0,
  f_registered_ts  TIMESTAMP,
  f_done_ts        TIMESTAMP,
  CONSTRAINT pk_t_controller_commands PRIMARY KEY (id),
  CONSTRAINT fk_t_controller_commands_ctrl FOREIGN KEY (f_controller_id) REFERENCES t_controllers (id)
    ON DELETE CASCADE
);

CREATE SEQUENCE gen_t_items;

/* One reading point; uid2 is its key within the controller. Active by default: new points store readings. */
CREATE TABLE t_items (
  id              INTEGER NOT NULL,
  f_controller_id INTEGER NOT NULL,
  f_type          SMALLINT,
  f_description   VARCHAR(255),
  f_uid           VARCHAR(255),
  f_uid2          VARCHAR(64),
  f_sen_type      VARCHAR(64),
  f_active        SMALLINT DEFAULT 1,
  CONSTRAINT pk_t_items PRIMARY KEY (id),
  CONSTRAINT uq_t_items_uid2 UNIQUE (f_controller_id, f_uid2),
  CONSTRAINT fk_t_items_controller FOREIGN KEY (f_controller_id) REFERENCES t_controllers (id) ON DELETE CASCADE
);

CREATE SEQUENCE gen_t_items_data;

CREATE EXCEPTION E_NO_ITEM 'The reading names no existing item';
CREATE EXCEPTION E_ITEMS_DATA_TURN
  'Another transaction is storing readings or deleting items: try again when it has ended';

/* Stored readings. The column order is the order of the CSV export, which ends at f_log_type; f_log_type is 1 for
   rows of an imported data log, 0 otherwise. Reading values stay text as the devices send them; f_value_num is the
   value as a number when its text reads as one (READING_NUMBER), NULL otherwise. The readings writer binds it, the
   insert trigger fills it for other writers, and the approximated reports average it rather than converting and
   checking every text. */
CREATE TABLE t_items_data (
  id            BIGINT NOT NULL,
  f_item_id     INTEGER NOT NULL,
  f_seq         VARCHAR(64),
  f_value       VARCHAR(64),
  f_value_bin   VARCHAR(64),
  f_unit        VARCHAR(64),
  f_multiplier  VARCHAR(64),
  f_offset      VARCHAR(64),
  f_pulse_width VARCHAR(64),
  f_control     VARCHAR(64),
  f_alarm       VARCHAR(64),
  f_alarm_state VARCHAR(64),
  f_min         VARCHAR(64),
  f_max         VARCHAR(64),
  f_hys         VARCHAR(64),
  f_ts          TIMESTAMP,
  f_log_type    SMALLINT DEFAULT 0,
  f_value_num   DOUBLE PRECISION,
  CONSTRAINT pk_t_items_data PRIMARY KEY (id)
);

/* Ranges of one item and, in its order, its latest reading. One index only: every stored reading pays for each
   index on this table, and an ascending twin about doubled that cost once the table holds millions of rows.
   For the same reason there is no foreign key to t_items (its index would be a second one, and with forced
   writes each commit writes every leaf page a batch touched, one per item): the triggers below refuse a reading
   of a missing item and delete an item's readings with it, taking turns through t_items_data_turns. */
CREATE DESCENDING INDEX ix_t_items_data_item_ts_desc ON t_items_data (f_item_id, f_ts);

/* The latest readings of all items (GET /report sorted by time) without sorting the table. Readings arrive in
   time order, so a batch adds to one or two leaf pages of it, not one per item. */
CREATE DESCENDING INDEX ix_t_items_data_ts_desc ON t_items_data (f_ts);

/* Storing readings and deleting items take turns. Under read committed neither sees the other's uncommitted
   rows: a reading stored while its item was being deleted would outlive it. A transaction that stores readings
   first takes the turn of its attachment's slot, one that deletes items takes every slot, so the engine orders
   the two: a deletion waits for the batches in progress, a batch for the deletion, and then finds the item gone.
   Batches on different attachments mostly hold different slots and do not wait for one another. A turn is the key
   of its slot here, inserted and deleted again at once: another transaction that inserts the same key waits until
   the holder has ended, and then finds nothing left, whether the holder committed or rolled back, even in a
   snapshot that began before. (A turn kept as a change of a lasting row would fail such a snapshot for good once
   its holder committed.) So rows live here only inside the transaction that holds their turn; there are 16 slots
   (TAKE_ITEMS_DATA_TURN counts them). */
CREATE TABLE t_items_data_turns (
  id INTEGER NOT NULL,
  CONSTRAINT pk_t_items_data_turns PRIMARY KEY (id)
);

/* The turns the current transaction holds. Its rows go with the statement that took the turn when that fails,
   as the turn itself does. */
CREATE GLOBAL TEMPORARY TABLE t_items_data_turns_held (
  id INTEGER NOT NULL
) ON COMMIT DELETE ROWS;

/* Deletions of items queue for their turns in the order of these numbers (TAKE_ITEMS_DATA_TURN). */
CREATE SEQUENCE gen_t_items_data_turns;

/* The readings that a snapshot deletion of items could not see, deleted when it commits (t_items_data_unseen_ac):
   those stored by transactions that were still going when it started, one by one. */
CREATE GLOBAL TEMPORARY TABLE t_items_data_unseen (
  id BIGINT NOT NULL
) ON COMMIT DELETE ROWS;

/* The items that a snapshot deletion deleted: their readings stored by transactions that started after it go at
   its commit in one statement (t_items_data_unseen_ac). */
CREATE GLOBAL TEMPORARY TABLE t_items_data_unseen_items (
  id INTEGER NOT NULL
) ON COMMIT DELETE ROWS;

/* ------------------------------------------------------------------------------------------------------------
   Monitoring layout
   ------------------------------------------------------------------------------------------------------------ */

CREATE SEQUENCE gen_t_mon_groups;

CREATE TABLE t_mon_groups (
  id           INTEGER NOT NULL,
  f_name       VARCHAR(255),
  f_permission VARCHAR(100),
  f_index      INTEGER,
  CONSTRAINT pk_t_mon_groups PRIMARY KEY (id)
);

CREATE SEQUENCE gen_t_mon_units;

/* A chart or table of the front end; type 2 is a live unit. The other settings are the front end's text. */
CREATE TABLE t_mon_units (
  id                   INTEGER NOT NULL,
  f_type               INTEGER,
  f_index              INTEGER,
  f_name               VARCHAR(255),
  f_realtime           VARCHAR(64),
  f_max_record         VARCHAR(64),
  f_date_period        VARCHAR(255),
  f_time_period        VARCHAR(255),
  f_axis_range         VARCHAR(1024),
  f_units              VARCHAR(1024),
  f_approx_unit        VARCHAR(64),
  f_columns            VARCHAR(4000),
  f_approximation_type VARCHAR(64),
  CONSTRAINT pk_t_mon_units PRIMARY KEY (id)
);

CREATE SEQUENCE gen_t_mon_group_units;

CREATE TABLE t_mon_group_units (
  id         INTEGER NOT NULL,
  f_group_id INTEGER NOT NULL,
  f_unit_id  INTEGER NOT NULL,
  f_index    INTEGER,
  CONSTRAINT pk_t_mon_group_units PRIMARY KEY (id),
  CONSTRAINT fk_t_mon_group_units_group FOREIGN KEY (f_group_id) REFERENCES t_mon_groups (id) ON DELETE CASCADE,
  CONSTRAINT fk_t_mon_group_units_unit FOREIGN KEY (f_unit_id) REFERENCES t_mon_units (id) ON DELETE CASCADE
);

CREATE SEQUENCE gen_t_mon_unit_items;

CREATE TABLE t_mon_unit_items (
  id            INTEGER NOT NULL,
  f_mon_unit_id INTEGER NOT NULL,
  f_item_id     INTEGER NOT NULL,
  f_axis        VARCHAR(64),
  f_unit        VARCHAR(64),
  f_color       VARCHAR(64),
  CONSTRAINT pk_t_mon_unit_items PRIMARY KEY (id),
  CONSTRAINT fk_t_mon_unit_items_unit FOREIGN KEY (f_mon_unit_id) REFERENCES t_mon_units (id) ON DELETE CASCADE,
  CONSTRAINT fk_t_mon_unit_items_item FOREIGN KEY (f_item_id) REFERENCES t_items (id) ON DELETE CASCADE
);

/* ------------------------------------------------------------------------------------------------------------
   Logs and file exports. Logs keep their rows when a controller, item or user goes: the names are copied in
   when a row is written.
   ------------------------------------------------------------------------------------------------------------ */

CREATE SEQUENCE gen_t_action_log;

CREATE TABLE t_action_log (
  id                BIGINT NOT NULL,
  f_type            INTEGER,
  f_operation       VARCHAR(1024),
  f_controller_id   INTEGER,
  f_controller_name VARCHAR(255),
  f_item_id         INTEGER,
  f_item_name       VARCHAR(255),
  f_command_id      INTEGER,
  f_ts              TIMESTAMP,
  CONSTRAINT pk_t_action_log PRIMARY KEY (id)
);

CREATE DESCENDING INDEX ix_t_action_log_ts ON t_action_log (f_ts);

CREATE SEQUENCE gen_t_system_log;

CREATE TABLE t_system_log (
  id              BIGINT NOT NULL,
  f_ts            TIMESTAMP,
  f_type          INTEGER,
  f_controller_id INTEGER,
  f_item_id       INTEGER,
  f_user_id       INTEGER,
  f_text          BLOB SUB_TYPE TEXT,
  CONSTRAINT pk_t_system_log PRIMARY KEY (id)
);

CREATE DESCENDING INDEX ix_t_system_log_ts ON t_system_log (f_ts);

CREATE SEQUENCE gen_t_user_log;

CREATE TABLE t_user_log (
  id                BIGINT NOT NULL,
  f_user_id         INTEGER,
  f_username        VARCHAR(100),
  f_operation       VARCHAR(4000),
  f_controller_id   INTEGER,
  f_controller_name VARCHAR(255),
  f_item_id         INTEGER,
  f_item_name       VARCHAR(255),
  f_ts              TIMESTAMP,
  CONSTRAINT pk_t_user_log PRIMARY KEY (id)
);

CREATE DESCENDING INDEX ix_t_user_log_ts ON t_user_log (f_ts);

CREATE SEQUENCE gen_t_file_exports;

/* f_item_id is a comma-separated list of item ids. */
CREATE TABLE t_file_exports (
  id             INTEGER NOT NULL,
  f_item_id      VARCHAR(4000),
  f_start_dt     TIMESTAMP,
  f_end_dt       TIMESTAMP,
  f_display_name VARCHAR(255),
  f_file_name    VARCHAR(1024),
  f_status       SMALLINT,
  f_user_id      INTEGER,
  f_ts           TIMESTAMP,
  CONSTRAINT pk_t_file_exports PRIMARY KEY (id)
);

/* The service's spool files whose readings are stored, each recorded in the transaction that stores them: a file
   that outlives that transaction (a crash before its removal) is then removed at the next start, not stored again.
   The service removes a record once its file is gone, and any left older than 30 days. */
CREATE TABLE t_stored_spool_files (
  f_name   VARCHAR(64) NOT NULL,
  f_stored TIMESTAMP NOT NULL,
  CONSTRAINT pk_t_stored_spool_files PRIMARY KEY (f_name)
);

/* ------------------------------------------------------------------------------------------------------------
   Triggers
   ------------------------------------------------------------------------------------------------------------ */

SET TERM ^ ;

CREATE TRIGGER t_users_bi FOR t_users ACTIVE BEFORE INSERT POSITION 0 AS
DECLARE g BIGINT;
BEGIN
  IF (NEW.id IS NULL) THEN NEW.id = NEXT VALUE FOR gen_t_users;
  ELSE IF (NEW.id > GEN_ID(gen_t_users, 0)) THEN g = GEN_ID(gen_t_users, NEW.id - GEN_ID(gen_t_users, 0));
END^

CREATE TRIGGER t_users_bu FOR t_users ACTIVE BEFORE UPDATE POSITION 0 AS
BEGIN
  IF (OLD.id = 0 AND (NEW.id IS DISTINCT FROM OLD.id OR NEW.f_username IS DISTINCT FROM OLD.f_username OR
                      NEW.f_type IS DISTINCT FROM OLD.f_type)) THEN
    EXCEPTION E_SU_USER;
END^

CREATE TRIGGER t_users_bd FOR t_users ACTIVE BEFORE DELETE POSITION 0 AS
BEGIN
  IF (OLD.id = 0) THEN EXCEPTION E_SU_USER;
END^

CREATE TRIGGER t_controllers_bi FOR t_controllers ACTIVE BEFORE INSERT POSITION 0 AS
DECLARE g BIGINT;
BEGIN
  IF (NEW.id IS NULL) THEN NEW.id = NEXT VALUE FOR gen_t_controllers;
  ELSE IF (NEW.id > GEN_ID(gen_t_controllers, 0)) THEN
    g = GEN_ID(gen_t_controllers, NEW.id - GEN_ID(gen_t_controllers, 0));
END^

CREATE TRIGGER t_controller_commands_bi FOR t_controller_commands ACTIVE BEFORE INSERT POSITION 0 AS
DECLARE g BIGINT;
BEGIN
  IF (NEW.id IS NULL) THEN NEW.id = NEXT VALUE FOR gen_t_controller_commands;
  ELSE IF (NEW.id > GEN_ID(gen_t_controller_commands, 0)) THEN
    g = GEN_ID(gen_t_controller_commands, NEW.id - GEN_ID(gen_t_controller_commands, 0));
  IF (NEW.f_status IS NULL) THEN NEW.f_status = 0;
  IF (NEW.f_attempts IS NULL) THEN NEW.f_attempts = 0;
  IF (NEW.f_registered_ts IS NULL) THEN NEW.f_registered_ts = UTC_NOW();
END^

CREATE TRIGGER t_items_bi FOR t_items ACTIVE BEFORE INSERT POSITION 0 AS
DECLARE g BIGINT;
BEGIN
  IF (NEW.id IS NULL) THEN NEW.id = NEXT VALUE FOR gen_t_items;
  ELSE IF (NEW.id > GEN_ID(gen_t_items, 0)) THEN g = GEN_ID(gen_t_items, NEW.id - GEN_ID(gen_t_items, 0));
  IF (NEW.f_active IS NULL) THEN NEW.f_active = 1;
END^

/* Takes turns for the current transaction (t_items_data_turns): every slot when a_all is 1, in the order of their
   ids, otherwise the slot of the attachment. A slot that another transaction holds is waited for; one that does
   not wait (no wait) asks again until the holder is done. A wait that ends without the turn (the lock timeout, a
   deadlock) is asked again until the transaction's lock timeout has passed since it asked for the turn (30 s
   without one, and for one that does not wait); then it raises E_ITEMS_DATA_TURN.
   The engine orders two transactions that insert one key, but those that insert it at the same moment, or three
   or more that wait for it, can wait for each other crosswise (a deadlock, found only after the engine's deadlock
   timeout, which fails one of them: that one asks again). So deletions first queue:
   each draws a number, holds the key of its number, and waits for the key of the number before it (and the one
   before that), which no one else waits for; it then meets the slots mostly free of other deletions. The queue
   only spares waits, the slots keep the turns: a place in it that could not be waited for (the lock timeout) is
   left to the slots.
   a_remember = 1, for a caller that takes its turn in a statement of its own before storing readings, notes the
   turn in the transaction's context, so that each reading's trigger need not look it up (noted from inside a
   failed statement, it would outlive that statement's undoing). ITEMS_DATA_TURNS_TAKEN counts the turns taken
   anew, which is how TAKE_READING_TURN knows the turn was held all along since it looked an item up. */
CREATE PROCEDURE TAKE_ITEMS_DATA_TURN (a_all SMALLINT, a_remember SMALLINT) AS
  DECLARE slot INTEGER;
  DECLARE noted INTEGER;
  DECLARE ticket INTEGER;
  DECLARE since TIMESTAMP;
  DECLARE k CHAR(8) CHARACTER SET OCTETS;
  DECLARE PROCEDURE take (a_key INTEGER, a_since TIMESTAMP, a_queue SMALLINT) AS
    DECLARE free SMALLINT;
    DECLARE timeout INTEGER;
    DECLARE k CHAR(8) CHARACTER SET OCTETS;
  BEGIN
    timeout = CAST(RDB$GET_CONTEXT('SYSTEM', 'LOCK_TIMEOUT') AS INTEGER);
    WHILE (1 = 1) DO
    BEGIN
      free = 1;
      /* One that does not wait asks in a transaction of its own until the key is free: a key asked for in vain
         stays, until the asker ends, one that others wait for. */
      IF (timeout = 0) THEN
        IN AUTONOMOUS TRANSACTION DO
        BEGIN
          free = 0;
          INSERT INTO t_items_data_turns (id) VALUES (:a_key) RETURNING RDB$DB_KEY INTO :k;
          DELETE FROM t_items_data_turns WHERE RDB$DB_KEY = :k;
          free = 1;
          WHEN GDSCODE unique_key_violation, GDSCODE deadlock, GDSCODE lock_conflict DO BEGIN END
        END
      IF (free = 1) THEN
      BEGIN
        /* The key's own record is deleted by its address: looked up by the key, it would be read beside the
           records of others that wait for the key, and a read committed transaction without record versions
           waits for those, crosswise with them. */
        INSERT INTO t_items_data_turns (id) VALUES (:a_key) RETURNING RDB$DB_KEY INTO :k;
        DELETE FROM t_items_data_turns WHERE RDB$DB_KEY = :k;
        IF (a_queue = 0) THEN INSERT INTO t_items_data_turns_held (id) VALUES (:a_key);
        LEAVE;
        /* The key of a transaction still going (no wait), or a wait that ended without the turn: at the lock
           timeout, or in a deadlock with others that inserted the key at the same time (each inserts its record
           before it looks for others), which the engine finds only after its deadlock timeout. */
        WHEN GDSCODE unique_key_violation, GDSCODE deadlock, GDSCODE lock_conflict, GDSCODE lock_timeout DO free = 0;
      END
      /* Asked again until the lock timeout has passed since the turn was asked for (30 s without one): a wait
         cut short by such a deadlock is waited again. The engine counts a lock timeout in whole seconds, so a
         wait that ended within its last second is one that reached it. */
      IF (free = 0 AND DATEDIFF(MILLISECOND FROM a_since TO CAST('NOW' AS TIMESTAMP)) >=
                       IIF(timeout > 0, (timeout - 1) * 1000, 30000)) THEN
      BEGIN
        IF (a_queue = 1) THEN LEAVE;
        EXCEPTION E_ITEMS_DATA_TURN;
      END
    END
  END
BEGIN
  since = CAST('NOW' AS TIMESTAMP);
  IF (a_all = 1) THEN
  BEGIN
    /* The queue's keys follow the 16 slots' (-1 notes the place taken). */
    IF (NOT EXISTS(SELECT 1 FROM t_items_data_turns_held WHERE id = -1)) THEN
    BEGIN
      /* The number drawn and its key taken in one statement, so that the one after waits for it rather than
         taking it first (which leaves this one waiting for that one, out of turn); one that does not wait and
         finds it so goes on to the slots. */
      BEGIN
        INSERT INTO t_items_data_turns (id) VALUES (16 + MOD(NEXT VALUE FOR gen_t_items_data_turns, 1000000000))
          RETURNING id, RDB$DB_KEY INTO :ticket, :k;
        DELETE FROM t_items_data_turns WHERE RDB$DB_KEY = :k;
        WHEN GDSCODE unique_key_violation, GDSCODE deadlock, GDSCODE lock_conflict, GDSCODE lock_timeout DO
          ticket = NULL;
      END
      INSERT INTO t_items_data_turns_held (id) VALUES (-1);
      /* The one before may not have taken its key yet: this one then takes it first, and so also waits for the
         one before that, as that one would have. */
      IF (ticket IS NOT NULL) THEN
      BEGIN
        EXECUTE PROCEDURE take (16 + MOD(ticket - 17 + 1000000000, 1000000000), since, 1);
        EXECUTE PROCEDURE take (16 + MOD(ticket - 18 + 1000000000, 1000000000), since, 1);
      END
    END
    slot = 0;
    WHILE (slot < 16) DO
    BEGIN
      IF (NOT EXISTS(SELECT 1 FROM t_items_data_turns_held WHERE id = :slot)) THEN
        EXECUTE PROCEDURE take (:slot, since, 0);
      slot = slot + 1;
    END
  END
  ELSE
  BEGIN
    slot = MOD(CURRENT_CONNECTION, 16);
    IF (NOT EXISTS(SELECT 1 FROM t_items_data_turns_held WHERE id = :slot)) THEN
    BEGIN
      EXECUTE PROCEDURE take (:slot, since, 0);
      noted = RDB$SET_CONTEXT('USER_TRANSACTION', 'ITEMS_DATA_TURNS_TAKEN',
                              COALESCE(CAST(RDB$GET_CONTEXT('USER_TRANSACTION', 'ITEMS_DATA_TURNS_TAKEN') AS INTEGER),
                                       0) + 1);
    END
    IF (a_remember = 1) THEN noted = RDB$SET_CONTEXT('USER_TRANSACTION', 'ITEMS_DATA_TURN', slot);
  END
END^

/* The turn of a reading stored without one noted (any writer but the service). A snapshot sees the items as they
   were when it started, so an item deleted since, before this transaction took its turn, would still be there
   for it: an item this transaction did not write itself is looked up as committed now, in a transaction of its
   own, once per item while the turn stays held. */
CREATE PROCEDURE TAKE_READING_TURN (a_item INTEGER) AS
  DECLARE writer BIGINT;
  DECLARE taken VARCHAR(255);
  DECLARE found SMALLINT = 0;
  DECLARE noted INTEGER;
BEGIN
  EXECUTE PROCEDURE TAKE_ITEMS_DATA_TURN (0, 0);
  IF (RDB$GET_CONTEXT('SYSTEM', 'ISOLATION_LEVEL') = 'READ COMMITTED') THEN EXIT;
  SELECT RDB$RECORD_VERSION FROM t_items WHERE id = :a_item INTO :writer;
  IF (writer IS NULL OR writer = CURRENT_TRANSACTION) THEN EXIT;
  taken = RDB$GET_CONTEXT('USER_TRANSACTION', 'ITEMS_DATA_TURNS_TAKEN');
  IF (RDB$GET_CONTEXT('USER_TRANSACTION', 'ITEMS_DATA_ITEM_' || a_item) IS NOT DISTINCT FROM taken) THEN EXIT;
  IN AUTONOMOUS TRANSACTION DO
    IF (EXISTS(SELECT 1 FROM t_items WHERE id = :a_item)) THEN found = 1;
  IF (found = 0) THEN EXCEPTION E_NO_ITEM 'The reading names item ' || a_item || ', which does not exist';
  BEGIN
    noted = RDB$SET_CONTEXT('USER_TRANSACTION', 'ITEMS_DATA_ITEM_' || a_item, taken);
    WHEN ANY DO BEGIN END  /* no room for another context variable: the item is looked up again next time */
  END
END^

/* The readings of a deleted item that a snapshot deletion cannot see: stored by transactions that committed after
   it started (all of them have, as the deletion holds every turn). Called before the deletion deletes the readings
   it sees. Those of transactions that started after it are all unseen: the item is noted, and
   t_items_data_unseen_ac deletes them by their writer when the deletion commits, so that a deletion rolled back
   keeps them with their item. Those of transactions that were still going when it started are looked at, as
   committed now, one by one, and the ones it does not see are noted for the same. */
CREATE PROCEDURE DELETE_UNSEEN_READINGS (a_item INTEGER) AS
  DECLARE oldest BIGINT;
  DECLARE reading BIGINT;
  DECLARE noted INTEGER;
BEGIN
  INSERT INTO t_items_data_unseen_items (id) VALUES (:a_item);
  noted = RDB$SET_CONTEXT('USER_TRANSACTION', 'ITEMS_DATA_UNSEEN', 1);
  SELECT MON$OLDEST_ACTIVE FROM MON$TRANSACTIONS WHERE MON$TRANSACTION_ID = CURRENT_TRANSACTION INTO :oldest;
  FOR EXECUTE STATEMENT ('SELECT id FROM t_items_data WHERE f_item_id = ? AND RDB$RECORD_VERSION >= ? ' ||
                         'AND RDB$RECORD_VERSION < ?')
      (a_item, COALESCE(oldest, 0), CURRENT_TRANSACTION) WITH AUTONOMOUS TRANSACTION INTO :reading DO
    IF (NOT EXISTS(SELECT 1 FROM t_items_data WHERE id = :reading)) THEN
      INSERT INTO t_items_data_unseen (id) VALUES (:reading);
END^

/* The value of a reading's text when it reads as a number, NULL otherwise: the rule the service applies to what
   devices send. Spaces at both ends, an optional sign, digits with at most one "." (at least one digit), an optional
   exponent, and a value a double holds. The engine converts at most 52 characters and refuses an exponent beyond
   its range even for zero, so such a text is written anew first: the digits from the first significant one (40
   at most, beyond what a double keeps) and the exponent that goes with them. */
CREATE FUNCTION READING_NUMBER (a_value VARCHAR(64)) RETURNS DOUBLE PRECISION
AS
DECLARE t VARCHAR(64);
DECLARE s VARCHAR(1) = '';
DECLARE x VARCHAR(64) = '0';
DECLARE p INTEGER;
DECLARE e BIGINT;
BEGIN
  t = TRIM(a_value);
  IF (NOT t SIMILAR TO '[-+]?([0-9]+[.]?[0-9]*|[.][0-9]+)([eE][-+]?[0-9]+)?') THEN RETURN NULL;
  IF (CHAR_LENGTH(t) <= 52 AND POSITION('E' IN UPPER(t)) = 0) THEN RETURN CAST(t AS DOUBLE PRECISION);
  IF (LEFT(t, 1) IN ('-', '+')) THEN
  BEGIN
    s = IIF(LEFT(t, 1) = '-', '-', '');
    t = SUBSTRING(t FROM 2);
  END
  p = POSITION('E' IN UPPER(t));
  IF (p > 0) THEN
  BEGIN
    x = SUBSTRING(t FROM p + 1);
    t = LEFT(t, p - 1);
  END
  p = POSITION('.' IN t);
  e = IIF(p > 0, p - CHAR_LENGTH(t), 0);
  t = TRIM(LEADING '0' FROM REPLACE(t, '.', ''));
  IF (t = '') THEN RETURN 0;
  IF (CHAR_LENGTH(t) > 40) THEN
  BEGIN
    e = e + CHAR_LENGTH(t) - 40;
    t = LEFT(t, 40);
  END
  IF (LEFT(x, 1) IN ('-', '+')) THEN
  BEGIN
    p = IIF(LEFT(x, 1) = '-', -1, 1);
    x = SUBSTRING(x FROM 2);
  END
  ELSE
    p = 1;
  x = TRIM(LEADING '0' FROM x);
  /* Ten digits and more: far beyond the range of a double either way. */
  IF (CHAR_LENGTH(x) > 9) THEN RETURN NULL;
  e = e + p * CAST(IIF(x = '', '0', x) AS BIGINT);
  /* Only here can the value lie beyond a double, and only here does a savepoint for the handler cost a call. */
  BEGIN
    RETURN CAST(s || t || 'E' || e AS DOUBLE PRECISION);
    WHEN ANY DO RETURN NULL;
  END
END^

/* A reading stored without its number (any writer but the readings writer, which binds it, and the writer for a
   value that is no number) has it worked out here. */
CREATE TRIGGER t_items_data_bi FOR t_items_data ACTIVE BEFORE INSERT POSITION 0 AS
DECLARE g BIGINT;
BEGIN
  IF (RDB$GET_CONTEXT('USER_TRANSACTION', 'ITEMS_DATA_TURN') IS NULL) THEN
    EXECUTE PROCEDURE TAKE_READING_TURN (NEW.f_item_id);
  IF (NOT EXISTS(SELECT 1 FROM t_items WHERE id = NEW.f_item_id)) THEN
    EXCEPTION E_NO_ITEM 'The reading names item ' || NEW.f_item_id || ', which does not exist';
  IF (NEW.id IS NULL) THEN NEW.id = NEXT VALUE FOR gen_t_items_data;
  ELSE IF (NEW.id > GEN_ID(gen_t_items_data, 0)) THEN
    g = GEN_ID(gen_t_items_data, NEW.id - GEN_ID(gen_t_items_data, 0));
  IF (NEW.f_ts IS NULL) THEN NEW.f_ts = UTC_NOW();
  IF (NEW.f_log_type IS NULL) THEN NEW.f_log_type = 0;
  IF (NEW.f_value_num IS NULL AND NEW.f_value IS NOT NULL) THEN NEW.f_value_num = READING_NUMBER(NEW.f_value);
END^

/* A changed value takes its number along, unless the statement sets that too. */
CREATE TRIGGER t_items_data_bu FOR t_items_data ACTIVE BEFORE UPDATE POSITION 0 AS
BEGIN
  IF (NEW.f_value IS DISTINCT FROM OLD.f_value AND NEW.f_value_num IS NOT DISTINCT FROM OLD.f_value_num) THEN
    NEW.f_value_num = READING_NUMBER(NEW.f_value);
END^

/* The service takes every turn for its deletion in a transaction of its own beside it and notes 'ALL'. */
CREATE TRIGGER t_items_bd FOR t_items ACTIVE BEFORE DELETE POSITION 0 AS
BEGIN
  IF (RDB$GET_CONTEXT('USER_TRANSACTION', 'ITEMS_DATA_TURN') IS DISTINCT FROM 'ALL') THEN
    EXECUTE PROCEDURE TAKE_ITEMS_DATA_TURN (1, 0);
END^

CREATE TRIGGER t_items_ad FOR t_items ACTIVE AFTER DELETE POSITION 0 AS
BEGIN
  IF (RDB$GET_CONTEXT('SYSTEM', 'ISOLATION_LEVEL') <> 'READ COMMITTED') THEN
    EXECUTE PROCEDURE DELETE_UNSEEN_READINGS (OLD.id);
  DELETE FROM t_items_data WHERE f_item_id = OLD.id;
END^

/* A snapshot deletion of items cannot delete what it cannot see, so the readings DELETE_UNSEEN_READINGS noted go
   as it commits, in a transaction of their own; it still holds every turn, so none of their items' readings come
   in between. Those stored by transactions that started after the deletion go in one statement per item: the
   deletion sees none of them, and the ones it deleted itself were written before it started. Those of
   transactions that were still going when it started go one by one; one that the deletion itself deleted earlier
   (it sees that one no more either) is met as a deadlock with its own transaction, and goes with it. A reading of
   the first kind that another transaction changed or holds fails the commit: no reading outlives its item. */
CREATE TRIGGER t_items_data_unseen_ac ACTIVE ON TRANSACTION COMMIT POSITION 0 AS
  DECLARE reading BIGINT;
  DECLARE item INTEGER;
  DECLARE deleter BIGINT;
  DECLARE noted INTEGER;
BEGIN
  IF (RDB$GET_CONTEXT('USER_TRANSACTION', 'ITEMS_DATA_UNSEEN') IS NULL) THEN EXIT;
  deleter = CURRENT_TRANSACTION;
  FOR SELECT DISTINCT id FROM t_items_data_unseen_items INTO :item DO
  BEGIN
    IN AUTONOMOUS TRANSACTION DO
      DELETE FROM t_items_data WHERE f_item_id = :item AND RDB$RECORD_VERSION > :deleter;
    WHEN ANY DO
      EXCEPTION E_ITEMS_DATA_TURN 'Readings of deleted item ' || item ||
        ' stored since the deletion began could not be deleted (another transaction changed or holds one of them, ' ||
        'error ' || GDSCODE || '): the deletion did not commit; roll it back or try again';
  END
  FOR SELECT id FROM t_items_data_unseen INTO :reading DO
  BEGIN
    EXECUTE STATEMENT ('DELETE FROM t_items_data WHERE id = ?') (reading) WITH AUTONOMOUS TRANSACTION;
    WHEN GDSCODE deadlock DO BEGIN END
  END
  /* A commit that retains the transaction fires this again later. */
  DELETE FROM t_items_data_unseen;
  DELETE FROM t_items_data_unseen_items;
  noted = RDB$SET_CONTEXT('USER_TRANSACTION', 'ITEMS_DATA_UNSEEN', NULL);
END^

CREATE TRIGGER t_mon_groups_bi FOR t_mon_groups ACTIVE BEFORE INSERT POSITION 0 AS
DECLARE g BIGINT;
BEGIN
  IF (NEW.id IS NULL) THEN NEW.id = NEXT VALUE FOR gen_t_mon_groups;
  ELSE IF (NEW.id > GEN_ID(gen_t_mon_groups, 0)) THEN
    g = GEN_ID(gen_t_mon_groups, NEW.id - GEN_ID(gen_t_mon_groups, 0));
END^

CREATE TRIGGER t_mon_units_bi FOR t_mon_units ACTIVE BEFORE INSERT POSITION 0 AS
DECLARE g BIGINT;
BEGIN
  IF (NEW.id IS NULL) THEN NEW.id = NEXT VALUE FOR gen_t_mon_units;
  ELSE IF (NEW.id > GEN_ID(gen_t_mon_units, 0)) THEN
    g = GEN_ID(gen_t_mon_units, NEW.id - GEN_ID(gen_t_mon_units, 0));
END^

CREATE TRIGGER t_mon_group_units_bi FOR t_mon_group_units ACTIVE BEFORE INSERT POSITION 0 AS
DECLARE g BIGINT;
BEGIN
  IF (NEW.id IS NULL) THEN NEW.id = NEXT VALUE FOR gen_t_mon_group_units;
  ELSE IF (NEW.id > GEN_ID(gen_t_mon_group_units, 0)) THEN
    g = GEN_ID(gen_t_mon_group_units, NEW.id - GEN_ID(gen_t_mon_group_units, 0));
END^

CREATE TRIGGER t_mon_unit_items_bi FOR t_mon_unit_items ACTIVE BEFORE INSERT POSITION 0 AS
DECLARE g BIGINT;
BEGIN
  IF (NEW.id IS NULL) THEN NEW.id = NEXT VALUE FOR gen_t_mon_unit_items;
  ELSE IF (NEW.id > GEN_ID(gen_t_mon_unit_items, 0)) THEN
    g = GEN_ID(gen_t_mon_unit_items, NEW.id - GEN_ID(gen_t_mon_unit_items, 0));
END^

CREATE TRIGGER t_action_log_bi FOR t_action_log ACTIVE BEFORE INSERT POSITION 0 AS
DECLARE g BIGINT;
BEGIN
  IF (NEW.id IS NULL) THEN NEW.id = NEXT VALUE FOR gen_t_action_log;
  ELSE IF (NEW.id > GEN_ID(gen_t_action_log, 0)) THEN
    g = GEN_ID(gen_t_action_log, NEW.id - GEN_ID(gen_t_action_log, 0));
  IF (NEW.f_ts IS NULL) THEN NEW.f_ts = UTC_NOW();
  IF (NEW.f_controller_name IS NULL) THEN
    NEW.f_controller_name = (SELECT f_display_name FROM t_controllers WHERE id = NEW.f_controller_id);
  IF (NEW.f_item_name IS NULL) THEN
    NEW.f_item_name = (SELECT f_description FROM t_items WHERE id = NEW.f_item_id);
END^

CREATE TRIGGER t_system_log_bi FOR t_system_log ACTIVE BEFORE INSERT POSITION 0 AS
DECLARE g BIGINT;
BEGIN
  IF (NEW.id IS NULL) THEN NEW.id = NEXT VALUE FOR gen_t_system_log;
  ELSE IF (NEW.id > GEN_ID(gen_t_system_log, 0)) THEN
    g = GEN_ID(gen_t_system_log, NEW.id - GEN_ID(gen_t_system_log, 0));
  IF (NEW.f_ts IS NULL) THEN NEW.f_ts = UTC_NOW();
END^

CREATE TRIGGER t_user_log_bi FOR t_user_log ACTIVE BEFORE INSERT POSITION 0 AS
DECLARE g BIGINT;
BEGIN
  IF (NEW.id IS NULL) THEN NEW.id = NEXT VALUE FOR gen_t_user_log;
  ELSE IF (NEW.id > GEN_ID(gen_t_user_log, 0)) THEN
    g = GEN_ID(gen_t_user_log, NEW.id - GEN_ID(gen_t_user_log, 0));
  IF (NEW.f_ts IS NULL) THEN NEW.f_ts = UTC_NOW();
  IF (NEW.f_username IS NULL) THEN
    NEW.f_username = (SELECT f_username FROM t_users WHERE id = NEW.f_user_id);
  IF (NEW.f_controller_name IS NULL) THEN
    NEW.f_controller_name = (SELECT f_display_name FROM t_controllers WHERE id = NEW.f_controller_id);
  IF (NEW.f_item_name IS NULL) THEN
    NEW.f_item_name = (SELECT f_description FROM t_items WHERE id = NEW.f_item_id);
END^

CREATE TRIGGER t_file_exports_bi FOR t_file_exports ACTIVE BEFORE INSERT POSITION 0 AS
DECLARE g BIGINT;
BEGIN
  IF (NEW.id IS NULL) THEN NEW.id = NEXT VALUE FOR gen_t_file_exports;
  ELSE IF (NEW.id > GEN_ID(gen_t_file_exports, 0)) THEN
    g = GEN_ID(gen_t_file_exports, NEW.id - GEN_ID(gen_t_file_exports, 0));
END^

/* ------------------------------------------------------------------------------------------------------------
   Stored procedures
   ------------------------------------------------------------------------------------------------------------ */

/* The integers of a comma-separated list, in list order; parts that are no integer are skipped. */
CREATE PROCEDURE SPLIT_STRING (input VARCHAR(8191))
RETURNS (id INTEGER)
AS
DECLARE pos INTEGER;
DECLARE part VARCHAR(8191);
DECLARE rest VARCHAR(8191);
BEGIN
  rest = COALESCE(input, '');
  WHILE (CHAR_LENGTH(rest) > 0) DO
  BEGIN
    pos = POSITION(',' IN rest);
    IF (pos = 0) THEN
    BEGIN
      part = rest;
      rest = '';
    END
    ELSE
    BEGIN
      part = SUBSTRING(rest FROM 1 FOR pos - 1);
      rest = SUBSTRING(rest FROM pos + 1);
    END
    part = TRIM(part);
    IF (part SIMILAR TO '[-+]?[0-9]{1,9}') THEN
    BEGIN
      id = CAST(part AS INTEGER);
      SUSPEND;
    END
  END
END^

/* Every item with its controller's name, refresh interval and location and its latest reading. */
CREATE PROCEDURE GET_ITEMS
RETURNS (
  id                 INTEGER,
  f_controller_id    INTEGER,
  f_type             SMALLINT,
  f_description      VARCHAR(255),
  f_uid              VARCHAR(255),
  f_uid2             VARCHAR(64),
  f_sen_type         VARCHAR(64),
  f_active           SMALLINT,
  f_controller_name  VARCHAR(255),
  f_refresh_interval INTEGER,
  f_dimension        VARCHAR(64),
  f_latest_value     VARCHAR(64),
  f_last_seen        TIMESTAMP,
  f_location         VARCHAR(255),
  f_multiplier       VARCHAR(64),
  f_offset           VARCHAR(64),
  f_pulse_width      VARCHAR(64),
  f_min              VARCHAR(64),
  f_max              VARCHAR(64),
  f_hysteresis       VARCHAR(64),
  f_alarm            VARCHAR(64),
  f_alarm_state      VARCHAR(64),
  f_control          VARCHAR(64))
AS
BEGIN
  FOR SELECT i.id, i.f_controller_id, i.f_type, i.f_description, i.f_uid, i.f_uid2, i.f_sen_type, i.f_active,
             c.f_display_name, c.f_refresh_interval, c.f_sys_location
        FROM t_items i LEFT JOIN t_controllers c ON c.id = i.f_controller_id
       ORDER BY i.id
        INTO :id, :f_controller_id, :f_type, :f_description, :f_uid, :f_uid2, :f_sen_type, :f_active,
             :f_controller_name, :f_refresh_interval, :f_location
  DO
  BEGIN
    f_dimension = NULL;
    f_latest_value = NULL;
    f_last_seen = NULL;
    f_multiplier = NULL;
    f_offset = NULL;
    f_pulse_width = NULL;
    f_min = NULL;
    f_max = NULL;
    f_hysteresis = NULL;
    f_alarm = NULL;
    f_alarm_state = NULL;
    f_control = NULL;
    SELECT FIRST 1 d.f_unit, d.f_value, d.f_ts, d.f_multiplier, d.f_offset, d.f_pulse_width, d.f_min, d.f_max,
                   d.f_hys, d.f_alarm, d.f_alarm_state, d.f_control
      FROM t_items_data d
     WHERE d.f_item_id = :id
     ORDER BY d.f_item_id DESC, d.f_ts DESC
      INTO :f_dimension, :f_latest_value, :f_last_seen, :f_multiplier, :f_offset, :f_pulse_width, :f_min, :f_max,
           :f_hysteresis, :f_alarm, :f_alarm_state, :f_control;
    SUSPEND;
  END
END^

/* The monitoring units that show at least one item of the controller. */
CREATE PROCEDURE GET_MONUNITS_FROM_CID (controller_id INTEGER)
RETURNS (monunit_id INTEGER)
AS
BEGIN
  FOR SELECT DISTINCT mi.f_mon_unit_id
        FROM t_mon_unit_items mi JOIN t_items i ON i.id = mi.f_item_id
       WHERE i.f_controller_id = :controller_id
       ORDER BY 1
        INTO :monunit_id
  DO SUSPEND;
END^

/* Reports. START_TS and END_TS are times of the viewer ("dd.mm.yyyy hh:nn:ss", also in single quotes), TIMEZONE
   the viewer's minutes ahead of UTC; rows carry the viewer's time. ORDERING -1 gives the newest row first, any
   other value the oldest. The _V2 reports give every stored reading; REPORT_ITEM and REPORT_MONUNIT_V3 give one
   row per APPROX_UNIT minutes (counted from START_TS) with the average of the numeric readings in it. A unit's
   report reads each of its items through the item-and-time index (a join from the unit's items, not IN (SELECT),
   which the engine answers by reading every reading). */

CREATE PROCEDURE REPORT_BOUNDS (start_ts VARCHAR(64), end_ts VARCHAR(64), timezone INTEGER, ordering INTEGER)
RETURNS (ts_from TIMESTAMP, ts_to TIMESTAMP, tz INTEGER, direction VARCHAR(4))
AS
BEGIN
  tz = COALESCE(timezone, 0);
  ts_from = DATEADD(-tz MINUTE TO CAST(TRIM(BOTH '''' FROM TRIM(start_ts)) AS TIMESTAMP));
  ts_to = DATEADD(-tz MINUTE TO CAST(TRIM(BOTH '''' FROM TRIM(end_ts)) AS TIMESTAMP));
  direction = IIF(ordering = -1, 'DESC', 'ASC');
  SUSPEND;
END^

CREATE PROCEDURE REPORT_ITEM_V2 (start_ts VARCHAR(64), end_ts VARCHAR(64), item_id VARCHAR(64),
                                 approx_unit VARCHAR(64), ordering INTEGER, timezone INTEGER)
RETURNS (f_ts TIMESTAMP, f_value VARCHAR(64), f_unit VARCHAR(64))
AS
DECLARE ts_from TIMESTAMP;
DECLARE ts_to TIMESTAMP;
DECLARE tz INTEGER;
DECLARE direction VARCHAR(4);
DECLARE iid INTEGER;
BEGIN
  SELECT ts_from, ts_to, tz, direction FROM REPORT_BOUNDS(:start_ts, :end_ts, :timezone, :ordering)
    INTO :ts_from, :ts_to, :tz, :direction;
  iid = CAST(TRIM(item_id) AS INTEGER);
  FOR EXECUTE STATEMENT (
      'SELECT DATEADD(:tz MINUTE TO d.f_ts), d.f_value, d.f_unit FROM t_items_data d ' ||
      'WHERE d.f_item_id = :iid AND d.f_ts >= :ts_from AND d.f_ts <= :ts_to ' ||
      'ORDER BY d.f_item_id ' || direction || ', d.f_ts ' || direction)
      (tz := :tz, iid := :iid, ts_from := :ts_from, ts_to := :ts_to)
      INTO :f_ts, :f_value, :f_unit
  DO SUSPEND;
END^

/* The average of the numeric readings (those whose f_value_num is set, READING_NUMBER) of item IID at LO or
   later, before HI and not after TS_TO, with the largest of their units; F_VALUE is NULL when there is none. One
   pass through the item-and-time index that reads each number as stored: no text is converted or checked. */
CREATE PROCEDURE REPORT_AVERAGE (iid INTEGER, lo TIMESTAMP, hi TIMESTAMP, ts_to TIMESTAMP)
RETURNS (f_value DOUBLE PRECISION, f_unit VARCHAR(64))
AS
BEGIN
  BEGIN
    SELECT AVG(d.f_value_num), MAX(d.f_unit)
      FROM t_items_data d
     WHERE d.f_item_id = :iid AND d.f_ts >= :lo AND d.f_ts < :hi AND d.f_ts <= :ts_to AND d.f_value_num IS NOT NULL
      INTO :f_value, :f_unit;
    /* A sum beyond the double range: summed again in units of 2^64, which no sum of doubles overflows (a power of
       two scales without rounding; the tiniest values, which it would round, are summed apart). Only then, as it
       costs a quarter more per reading. */
    WHEN GDSCODE arith_except DO
      SELECT AVG(IIF(ABS(d.f_value_num) < 1E-250, 0, d.f_value_num * 5.421010862427522E-20)) * 1.8446744073709552E19 +
             AVG(IIF(ABS(d.f_value_num) < 1E-250, d.f_value_num, 0)), MAX(d.f_unit)
        FROM t_items_data d
       WHERE d.f_item_id = :iid AND d.f_ts >= :lo AND d.f_ts < :hi AND d.f_ts <= :ts_to AND d.f_value_num IS NOT NULL
        INTO :f_value, :f_unit;
  END
  SUSPEND;
END^

/* Where a report's walk through its buckets (SECONDS long from TS_FROM, the last LAST_B) goes on after bucket B,
   which held no number: the nearest bucket past B in the walk's direction that holds a numeric reading of item IID
   or, IID NULL, of an item of unit UID; NULL when none does. Empty stretches cost a few lookups rather than one per
   bucket and item: going down, the item-and-time index gives the latest reading before a time at once; going up,
   windows twice as wide each time are asked for a reading, and the first that has one is halved down to its first
   bucket. */
CREATE PROCEDURE REPORT_NEXT_BUCKET (uid INTEGER, iid INTEGER, ts_from TIMESTAMP, ts_to TIMESTAMP, seconds INTEGER,
                                    last_b BIGINT, b BIGINT, direction VARCHAR(4))
RETURNS (nb BIGINT)
AS
  DECLARE c BIGINT;
  DECLARE w BIGINT = 1;
  DECLARE e BIGINT;
  DECLARE m BIGINT;
  DECLARE t TIMESTAMP;
  /* The latest numeric reading at LO or later, before HI and not after TS_TO, of the item or the unit's items. */
  DECLARE PROCEDURE latest (uid INTEGER, iid INTEGER, lo TIMESTAMP, hi TIMESTAMP, ts_to TIMESTAMP)
  RETURNS (ts TIMESTAMP) AS
    DECLARE i INTEGER;
    DECLARE t TIMESTAMP;
  BEGIN
    ts = NULL;
    FOR SELECT mi.f_item_id FROM t_mon_unit_items mi WHERE mi.f_mon_unit_id = :uid
        UNION SELECT :iid FROM RDB$DATABASE WHERE :iid IS NOT NULL
        INTO :i
    DO
    BEGIN
      t = NULL;
      SELECT FIRST 1 d.f_ts FROM t_items_data d
       WHERE d.f_item_id = :i AND d.f_ts >= :lo AND d.f_ts < :hi AND d.f_ts <= :ts_to AND d.f_value_num IS NOT NULL
       ORDER BY d.f_item_id DESC, d.f_ts DESC
        INTO :t;
      IF (t > ts OR ts IS NULL) THEN ts = t;
    END
  END
BEGIN
  nb = NULL;
  IF (direction = 'DESC') THEN
  BEGIN
    IF (b <= 0) THEN EXIT;
    EXECUTE PROCEDURE latest (:uid, :iid, :ts_from, DATEADD(b * seconds SECOND TO ts_from), :ts_to) RETURNING_VALUES :t;
    /* At most the bucket before B, whatever the rounding of the difference: the walk always moves on. */
    IF (t IS NOT NULL) THEN nb = MINVALUE(b - 1, DATEDIFF(MILLISECOND FROM ts_from TO t) / (seconds * 1000));
    EXIT;
  END
  c = b + 1;
  WHILE (c <= last_b) DO
  BEGIN
    e = MINVALUE(c + w - 1, last_b);
    EXECUTE PROCEDURE latest (:uid, :iid, DATEADD(c * seconds SECOND TO ts_from),
                              DATEADD((e + 1) * seconds SECOND TO ts_from), :ts_to) RETURNING_VALUES :t;
    IF (t IS NULL) THEN
    BEGIN
      c = e + 1;
      w = w * 2;
    END
    ELSE
    BEGIN
      WHILE (c < e) DO
      BEGIN
        m = (c + e) / 2;
        EXECUTE PROCEDURE latest (:uid, :iid, DATEADD(c * seconds SECOND TO ts_from),
                                  DATEADD((m + 1) * seconds SECOND TO ts_from), :ts_to) RETURNING_VALUES :t;
        IF (t IS NULL) THEN c = m + 1; ELSE e = m;
      END
      nb = c;
      EXIT;
    END
  END
END^

CREATE PROCEDURE REPORT_ITEM (start_ts VARCHAR(64), end_ts VARCHAR(64), item_id VARCHAR(64),
                              approx_unit VARCHAR(64), ordering INTEGER, timezone INTEGER)
RETURNS (f_ts TIMESTAMP, f_value DOUBLE PRECISION, f_unit VARCHAR(64))
AS
DECLARE ts_from TIMESTAMP;
DECLARE ts_to TIMESTAMP;
DECLARE tz INTEGER;
DECLARE direction VARCHAR(4);
DECLARE iid INTEGER;
DECLARE seconds INTEGER;
DECLARE b BIGINT;
DECLARE last_b BIGINT;
DECLARE lo TIMESTAMP;
BEGIN
  SELECT ts_from, ts_to, tz, direction FROM REPORT_BOUNDS(:start_ts, :end_ts, :timezone, :ordering)
    INTO :ts_from, :ts_to, :tz, :direction;
  iid = CAST(TRIM(item_id) AS INTEGER);
  seconds = 60 * MAXVALUE(CAST(TRIM(approx_unit) AS INTEGER), 1);
  /* Bucket by bucket in the report's order, each through the index: no sort of every reading. An empty bucket
     asks where the next reading is (REPORT_NEXT_BUCKET), so empty stretches cost little. Beyond 100,000 buckets (a
     year of 5 minutes) one sorted pass costs less. */
  last_b = DATEDIFF(SECOND FROM ts_from TO ts_to) / seconds;
  IF (last_b < 100000) THEN
  BEGIN
    b = IIF(direction = 'DESC', last_b, 0);
    WHILE (b >= 0 AND b <= last_b) DO
    BEGIN
      lo = DATEADD(b * seconds SECOND TO ts_from);
      SELECT f_value, f_unit FROM REPORT_AVERAGE(:iid, :lo, DATEADD(:seconds SECOND TO :lo), :ts_to)
        INTO :f_value, :f_unit;
      IF (f_value IS NOT NULL) THEN
      BEGIN
        f_ts = DATEADD(tz MINUTE TO lo);
        SUSPEND;
        b = b + IIF(direction = 'DESC', -1, 1);
      END
      ELSE
        EXECUTE PROCEDURE REPORT_NEXT_BUCKET (NULL, :iid, :ts_from, :ts_to, :seconds, :last_b, :b, :direction)
          RETURNING_VALUES :b;
    END
  END
  ELSE
    /* Summed in units of 2^64 from the start, as REPORT_AVERAGE does on an overflow: rows sent cannot be taken
       back to begin again. */
    FOR EXECUTE STATEMENT (
        'SELECT DATEADD(b * CAST(:seconds AS INTEGER) + CAST(:tz AS INTEGER) * 60 SECOND TO CAST(:ts_from AS TIMESTAMP)), ' ||
        '       AVG(IIF(ABS(v) < 1E-250, 0, v * 5.421010862427522E-20)) * 1.8446744073709552E19 + ' ||
        '       AVG(IIF(ABS(v) < 1E-250, v, 0)), MAX(u) FROM (' ||
        '  SELECT DATEDIFF(SECOND FROM CAST(:ts_from AS TIMESTAMP) TO d.f_ts) / CAST(:seconds AS INTEGER) AS b, ' ||
        '         d.f_value_num AS v, d.f_unit AS u FROM t_items_data d ' ||
        '   WHERE d.f_item_id = :iid AND d.f_ts >= :ts_from AND d.f_ts <= :ts_to ' ||
        '     AND d.f_value_num IS NOT NULL) ' ||
        'GROUP BY b ORDER BY b ' || direction)
        (seconds := :seconds, tz := :tz, iid := :iid, ts_from := :ts_from, ts_to := :ts_to)
        INTO :f_ts, :f_value, :f_unit
    DO SUSPEND;
END^

CREATE PROCEDURE REPORT_MONUNIT_V2 (start_ts VARCHAR(64), end_ts VARCHAR(64), unit_id VARCHAR(64),
                                    approx_unit VARCHAR(64), ordering INTEGER, timezone INTEGER)
RETURNS (f_item_id INTEGER, f_ts TIMESTAMP, f_value VARCHAR(64), f_unit VARCHAR(64))
AS
DECLARE ts_from TIMESTAMP;
DECLARE ts_to TIMESTAMP;
DECLARE tz INTEGER;
DECLARE direction VARCHAR(4);
DECLARE uid INTEGER;
BEGIN
  SELECT ts_from, ts_to, tz, direction FROM REPORT_BOUNDS(:start_ts, :end_ts, :timezone, :ordering)
    INTO :ts_from, :ts_to, :tz, :direction;
  uid = CAST(TRIM(unit_id) AS INTEGER);
  FOR EXECUTE STATEMENT (
      'SELECT d.f_item_id, DATEADD(:tz MINUTE TO d.f_ts), d.f_value, d.f_unit ' ||
      'FROM (SELECT DISTINCT mi.f_item_id FROM t_mon_unit_items mi WHERE mi.f_mon_unit_id = :uid) u ' ||
      'JOIN t_items_data d ON d.f_item_id = u.f_item_id AND d.f_ts >= :ts_from AND d.f_ts <= :ts_to ' ||
      'ORDER BY d.f_ts ' || direction || ', d.f_item_id')
      (tz := :tz, uid := :uid, ts_from := :ts_from, ts_to := :ts_to)
      INTO :f_item_id, :f_ts, :f_value, :f_unit
  DO SUSPEND;
END^

CREATE PROCEDURE REPORT_MONUNIT_V3 (start_ts VARCHAR(64), end_ts VARCHAR(64), unit_id VARCHAR(64),
                                    approx_unit VARCHAR(64), ordering INTEGER, timezone INTEGER)
RETURNS (f_item_id INTEGER, f_ts TIMESTAMP, f_value DOUBLE PRECISION, f_unit VARCHAR(64))
AS
DECLARE ts_from TIMESTAMP;
DECLARE ts_to TIMESTAMP;
DECLARE tz INTEGER;
DECLARE direction VARCHAR(4);
DECLARE uid INTEGER;
DECLARE seconds INTEGER;
DECLARE b BIGINT;
DECLARE last_b BIGINT;
DECLARE lo TIMESTAMP;
DECLARE found SMALLINT;
BEGIN
  SELECT ts_from, ts_to, tz, direction FROM REPORT_BOUNDS(:start_ts, :end_ts, :timezone, :ordering)
    INTO :ts_from, :ts_to, :tz, :direction;
  uid = CAST(TRIM(unit_id) AS INTEGER);
  seconds = 60 * MAXVALUE(CAST(TRIM(approx_unit) AS INTEGER), 1);
  /* Bucket by bucket in the report's order, each through the index: no sort of every reading. An empty bucket
     asks where the next reading is (REPORT_NEXT_BUCKET), so empty stretches cost little. Beyond 100,000 buckets (a
     year of 5 minutes) one sorted pass costs less. */
  last_b = DATEDIFF(SECOND FROM ts_from TO ts_to) / seconds;
  IF (last_b < 100000) THEN
  BEGIN
    b = IIF(direction = 'DESC', last_b, 0);
    WHILE (b >= 0 AND b <= last_b) DO
    BEGIN
      lo = DATEADD(b * seconds SECOND TO ts_from);
      found = 0;
      FOR SELECT DISTINCT mi.f_item_id FROM t_mon_unit_items mi WHERE mi.f_mon_unit_id = :uid ORDER BY 1
          INTO :f_item_id
      DO
      BEGIN
        SELECT f_value, f_unit FROM REPORT_AVERAGE(:f_item_id, :lo, DATEADD(:seconds SECOND TO :lo), :ts_to)
          INTO :f_value, :f_unit;
        IF (f_value IS NOT NULL) THEN
        BEGIN
          f_ts = DATEADD(tz MINUTE TO lo);
          found = 1;
          SUSPEND;
        END
      END
      IF (found = 1) THEN
        b = b + IIF(direction = 'DESC', -1, 1);
      ELSE
        EXECUTE PROCEDURE REPORT_NEXT_BUCKET (:uid, NULL, :ts_from, :ts_to, :seconds, :last_b, :b, :direction)
          RETURNING_VALUES :b;
    END
  END
  ELSE
    /* Summed in units of 2^64 from the start, as REPORT_AVERAGE does on an overflow: rows sent cannot be taken
       back to begin again. */
    FOR EXECUTE STATEMENT (
        'SELECT i, DATEADD(b * CAST(:seconds AS INTEGER) + CAST(:tz AS INTEGER) * 60 SECOND TO CAST(:ts_from AS TIMESTAMP)), ' ||
        '       AVG(IIF(ABS(v) < 1E-250, 0, v * 5.421010862427522E-20)) * 1.8446744073709552E19 + ' ||
        '       AVG(IIF(ABS(v) < 1E-250, v, 0)), MAX(u) FROM (' ||
        '  SELECT d.f_item_id AS i, ' ||
        '         DATEDIFF(SECOND FROM CAST(:ts_from AS TIMESTAMP) TO d.f_ts) / CAST(:seconds AS INTEGER) AS b, ' ||
        '         d.f_value_num AS v, d.f_unit AS u ' ||
        '    FROM (SELECT DISTINCT mi.f_item_id FROM t_mon_unit_items mi WHERE mi.f_mon_unit_id = :uid) ui ' ||
        '    JOIN t_items_data d ON d.f_item_id = ui.f_item_id AND d.f_ts >= :ts_from AND d.f_ts <= :ts_to ' ||
        '   WHERE d.f_value_num IS NOT NULL) ' ||
        'GROUP BY b, i ORDER BY b ' || direction || ', i')
        (seconds := :seconds, tz := :tz, uid := :uid, ts_from := :ts_from, ts_to := :ts_to)
        INTO :f_item_id, :f_ts, :f_value, :f_unit
    DO SUSPEND;
END^

/* The latest N readings of each item of controller CID, newest first item by item: GET /report of a controller
   sorted by time newest first takes its rows from these, each item's through the item-and-time index, rather than
   walk the time index past the readings of every other controller. */
CREATE PROCEDURE REPORT_CONTROLLER_LATEST (cid INTEGER, n INTEGER)
RETURNS (
  id            BIGINT,
  f_item_id     INTEGER,
  f_seq         VARCHAR(64),
  f_value       VARCHAR(64),
  f_value_bin   VARCHAR(64),
  f_unit        VARCHAR(64),
  f_control     VARCHAR(64),
  f_alarm       VARCHAR(64),
  f_alarm_state VARCHAR(64),
  f_ts          TIMESTAMP)
AS
DECLARE iid INTEGER;
BEGIN
  FOR SELECT i.id FROM t_items i WHERE i.f_controller_id = :cid INTO :iid DO
    FOR SELECT FIRST (:n) d.id, d.f_item_id, d.f_seq, d.f_value, d.f_value_bin, d.f_unit, d.f_control, d.f_alarm,
                          d.f_alarm_state, d.f_ts
          FROM t_items_data d
         WHERE d.f_item_id = :iid
         ORDER BY d.f_item_id DESC, d.f_ts DESC
          INTO :id, :f_item_id, :f_seq, :f_value, :f_value_bin, :f_unit, :f_control, :f_alarm, :f_alarm_state, :f_ts
    DO SUSPEND;
END^

SET TERM ; ^

/* ------------------------------------------------------------------------------------------------------------
   Rows every installation starts with
   ------------------------------------------------------------------------------------------------------------ */

INSERT INTO t_settings (f_key, f_value) VALUES ('DB_VERSION', '1.9');
INSERT INTO t_settings (f_key, f_value) VALUES ('TIME_ZONE_INT', '0');

/* The super user; its password is the SHA-512 of "admin" until the control panel sets another. */
INSERT INTO t_users (id, f_username, f_email, f_type, f_password, f_name)
VALUES (0, 'admin', 'admin@localhost', 0,
        'c7ad44cbad762a5da0a452f9e854fdc1e0e7a52a38015f23f3eab1d80b931dd472634dfac71cd34ebc35d16ab7fb8a90c81f975113d6c7538dc69dd8de9077ec',
        'Super user');

COMMIT;
