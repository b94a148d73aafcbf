/* Korvane database update 1.9 (run by the control panel's update). It brings a database of version 1.8, or one of
   version 1.9 made by an earlier build, to the schema of db/schema.sql whole, and can run again on any of them.

   First the structure, each piece only where it is missing (or, for what the readings no longer have, only where
   it is still there), committed on its own: a transaction cannot use a column or a table it added itself. Then, in
   the script's transaction, every routine and trigger of the readings and the reports as the schema defines them,
   the turns' rows of an earlier build removed, the number of every stored reading that reads as one and has none,
   and the version; last, committed apart again, what the routines of an earlier build used and these do not. */

SET TERM ^ ;

EXECUTE BLOCK AS
BEGIN
  IF (NOT EXISTS(SELECT 1 FROM RDB$EXCEPTIONS WHERE RDB$EXCEPTION_NAME = 'E_NO_ITEM')) THEN
    EXECUTE STATEMENT 'CREATE EXCEPTION E_NO_ITEM ''The reading names no existing item''';
  IF (NOT EXISTS(SELECT 1 FROM RDB$EXCEPTIONS WHERE RDB$EXCEPTION_NAME = 'E_ITEMS_DATA_TURN')) THEN
    EXECUTE STATEMENT 'CREATE EXCEPTION E_ITEMS_DATA_TURN ' ||
                      '''Another transaction is storing readings or deleting items: try again when it has ended''';
  IF (NOT EXISTS(SELECT 1 FROM RDB$RELATION_FIELDS
                  WHERE RDB$RELATION_NAME = 'T_ITEMS_DATA' AND RDB$FIELD_NAME = 'F_VALUE_NUM')) THEN
    EXECUTE STATEMENT 'ALTER TABLE t_items_data ADD f_value_num DOUBLE PRECISION';
  /* The link to the items is kept by the triggers, and the readings' only index on their item is the descending
     one: each index costs every stored reading. */
  IF (EXISTS(SELECT 1 FROM RDB$RELATION_CONSTRAINTS WHERE RDB$CONSTRAINT_NAME = 'FK_T_ITEMS_DATA_ITEM')) THEN
    EXECUTE STATEMENT 'ALTER TABLE t_items_data DROP CONSTRAINT fk_t_items_data_item';
  IF (EXISTS(SELECT 1 FROM RDB$INDICES WHERE RDB$INDEX_NAME = 'IX_T_ITEMS_DATA_ITEM_TS')) THEN
    EXECUTE STATEMENT 'DROP INDEX ix_t_items_data_item_ts';
  IF (NOT EXISTS(SELECT 1 FROM RDB$INDICES WHERE RDB$INDEX_NAME = 'IX_T_ITEMS_DATA_ITEM_TS_DESC')) THEN
    EXECUTE STATEMENT 'CREATE DESCENDING INDEX ix_t_items_data_item_ts_desc ON t_items_data (f_item_id, f_ts)';
  IF (NOT EXISTS(SELECT 1 FROM RDB$INDICES WHERE RDB$INDEX_NAME = 'IX_T_ITEMS_DATA_TS_DESC')) THEN
    EXECUTE STATEMENT 'CREATE DESCENDING INDEX ix_t_items_data_ts_desc ON t_items_data (f_ts)';
  IF (NOT EXISTS(SELECT 1 FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = 'T_ITEMS_DATA_TURNS')) THEN
    EXECUTE STATEMENT 'CREATE TABLE t_items_data_turns (id INTEGER NOT NULL, ' ||
                      'CONSTRAINT pk_t_items_data_turns PRIMARY KEY (id))';
  IF (NOT EXISTS(SELECT 1 FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = 'T_ITEMS_DATA_TURNS_HELD')) THEN
    EXECUTE STATEMENT 'CREATE GLOBAL TEMPORARY TABLE t_items_data_turns_held (id INTEGER NOT NULL) ' ||
                      'ON COMMIT DELETE ROWS';
  IF (NOT EXISTS(SELECT 1 FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = 'T_ITEMS_DATA_UNSEEN')) THEN
    EXECUTE STATEMENT 'CREATE GLOBAL TEMPORARY TABLE t_items_data_unseen (id BIGINT NOT NULL) ON COMMIT DELETE ROWS';
  IF (NOT EXISTS(SELECT 1 FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = 'T_ITEMS_DATA_UNSEEN_ITEMS')) THEN
    EXECUTE STATEMENT 'CREATE GLOBAL TEMPORARY TABLE t_items_data_unseen_items (id INTEGER NOT NULL) ' ||
                      'ON COMMIT DELETE ROWS';
  IF (NOT EXISTS(SELECT 1 FROM RDB$GENERATORS WHERE RDB$GENERATOR_NAME = 'GEN_T_ITEMS_DATA_TURNS')) THEN
    EXECUTE STATEMENT 'CREATE SEQUENCE gen_t_items_data_turns';
END^

/* The spool files stored (t_stored_spool_files). */
EXECUTE BLOCK AS
BEGIN
  IF (NOT EXISTS(SELECT 1 FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = 'T_STORED_SPOOL_FILES')) THEN
    EXECUTE STATEMENT 'CREATE TABLE t_stored_spool_files (f_name VARCHAR(64) NOT NULL, ' ||
                      'f_stored TIMESTAMP NOT NULL, CONSTRAINT pk_t_stored_spool_files PRIMARY KEY (f_name))';
END^

SET TERM ; ^

COMMIT;

/* The routines and triggers as db/schema.sql defines them (a test compares the two). */
SET TERM ^ ;

CREATE OR ALTER PROCEDURE TAKE_ITEMS_DATA_TURN (a_all SMALLINT, a_remember SMALLINT) AS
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


CREATE OR ALTER PROCEDURE TAKE_READING_TURN (a_item INTEGER) AS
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


CREATE OR ALTER PROCEDURE DELETE_UNSEEN_READINGS (a_item INTEGER) AS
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


CREATE OR ALTER FUNCTION READING_NUMBER (a_value VARCHAR(64)) RETURNS DOUBLE PRECISION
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


CREATE OR ALTER TRIGGER t_items_data_bi FOR t_items_data ACTIVE BEFORE INSERT POSITION 0 AS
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


CREATE OR ALTER TRIGGER t_items_data_bu FOR t_items_data ACTIVE BEFORE UPDATE POSITION 0 AS
BEGIN
  IF (NEW.f_value IS DISTINCT FROM OLD.f_value AND NEW.f_value_num IS NOT DISTINCT FROM OLD.f_value_num) THEN
    NEW.f_value_num = READING_NUMBER(NEW.f_value);
END^


CREATE OR ALTER TRIGGER t_items_bd FOR t_items ACTIVE BEFORE DELETE POSITION 0 AS
BEGIN
  IF (RDB$GET_CONTEXT('USER_TRANSACTION', 'ITEMS_DATA_TURN') IS DISTINCT FROM 'ALL') THEN
    EXECUTE PROCEDURE TAKE_ITEMS_DATA_TURN (1, 0);
END^


CREATE OR ALTER TRIGGER t_items_ad FOR t_items ACTIVE AFTER DELETE POSITION 0 AS
BEGIN
  IF (RDB$GET_CONTEXT('SYSTEM', 'ISOLATION_LEVEL') <> 'READ COMMITTED') THEN
    EXECUTE PROCEDURE DELETE_UNSEEN_READINGS (OLD.id);
  DELETE FROM t_items_data WHERE f_item_id = OLD.id;
END^


CREATE OR ALTER TRIGGER t_items_data_unseen_ac ACTIVE ON TRANSACTION COMMIT POSITION 0 AS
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


CREATE OR ALTER PROCEDURE REPORT_BOUNDS (start_ts VARCHAR(64), end_ts VARCHAR(64), timezone INTEGER, ordering INTEGER)
RETURNS (ts_from TIMESTAMP, ts_to TIMESTAMP, tz INTEGER, direction VARCHAR(4))
AS
BEGIN
  tz = COALESCE(timezone, 0);
  ts_from = DATEADD(-tz MINUTE TO CAST(TRIM(BOTH '''' FROM TRIM(start_ts)) AS TIMESTAMP));
  ts_to = DATEADD(-tz MINUTE TO CAST(TRIM(BOTH '''' FROM TRIM(end_ts)) AS TIMESTAMP));
  direction = IIF(ordering = -1, 'DESC', 'ASC');
  SUSPEND;
END^


CREATE OR ALTER PROCEDURE REPORT_ITEM_V2 (start_ts VARCHAR(64), end_ts VARCHAR(64), item_id VARCHAR(64),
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


CREATE OR ALTER PROCEDURE REPORT_AVERAGE (iid INTEGER, lo TIMESTAMP, hi TIMESTAMP, ts_to TIMESTAMP)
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


CREATE OR ALTER PROCEDURE REPORT_NEXT_BUCKET (uid INTEGER, iid INTEGER, ts_from TIMESTAMP, ts_to TIMESTAMP, seconds INTEGER,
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


CREATE OR ALTER PROCEDURE REPORT_ITEM (start_ts VARCHAR(64), end_ts VARCHAR(64), item_id VARCHAR(64),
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


CREATE OR ALTER PROCEDURE REPORT_MONUNIT_V2 (start_ts VARCHAR(64), end_ts VARCHAR(64), unit_id VARCHAR(64),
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


CREATE OR ALTER PROCEDURE REPORT_MONUNIT_V3 (start_ts VARCHAR(64), end_ts VARCHAR(64), unit_id VARCHAR(64),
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


CREATE OR ALTER PROCEDURE REPORT_CONTROLLER_LATEST (cid INTEGER, n INTEGER)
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

/* The slots' rows of an earlier build: a turn is a key that lives only inside its transaction now. */
DELETE FROM t_items_data_turns;

UPDATE t_items_data SET f_value_num = READING_NUMBER(f_value)
 WHERE f_value_num IS NULL AND READING_NUMBER(f_value) IS NOT NULL;

UPDATE OR INSERT INTO t_settings (f_key, f_value) VALUES ('DB_VERSION', '1.9') MATCHING (f_key);

/* The turns' owner column of an earlier build, once nothing uses it. */
COMMIT;

SET TERM ^ ;

EXECUTE BLOCK AS
BEGIN
  IF (EXISTS(SELECT 1 FROM RDB$RELATION_FIELDS
              WHERE RDB$RELATION_NAME = 'T_ITEMS_DATA_TURNS' AND RDB$FIELD_NAME = 'F_TX')) THEN
    EXECUTE STATEMENT 'ALTER TABLE t_items_data_turns DROP f_tx';
END^

SET TERM ; ^
