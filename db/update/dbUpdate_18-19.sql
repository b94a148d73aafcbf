/* Korvane database update 1.9 (run by the control panel's update, in one transaction). */

/* Readings keep their value's number beside its text (f_value_num: the value when its text, blanks at both ends
   trimmed, is a plain decimal number, else NULL), which the readings writer stores with every reading. The update's
   own transaction cannot use a column it adds, so the column and its numbers are made in transactions of their
   own; both steps leave a database that has them as it is, and a failed update can run again. */
SET TERM ^ ;

EXECUTE BLOCK AS
BEGIN
  IF (NOT EXISTS(SELECT 1 FROM RDB$RELATION_FIELDS
                  WHERE RDB$RELATION_NAME = 'T_ITEMS_DATA' AND RDB$FIELD_NAME = 'F_VALUE_NUM')) THEN
    EXECUTE STATEMENT 'ALTER TABLE t_items_data ADD f_value_num DOUBLE PRECISION' WITH AUTONOMOUS TRANSACTION;
  EXECUTE STATEMENT
    'UPDATE t_items_data SET f_value_num = CAST(TRIM(f_value) AS DOUBLE PRECISION) ' ||
    'WHERE f_value_num IS NULL AND TRIM(f_value) SIMILAR TO ''[-+]?[0-9]+([.][0-9]+)?'''
    WITH AUTONOMOUS TRANSACTION;
END^

SET TERM ; ^

/* ------------------------------------------------------------------------------------------------------------
   Turns of storing readings and deleting items that any client's transaction can take (snapshot or read committed,
   wait or no wait), and snapshot deletions and writers that see what committed since they started. Re-runnable:
   every object is created or altered as db/schema.sql has it. Needs t_items_data_turns with its 16 slots, the
   exception E_NO_ITEM and the function READING_NUMBER, made by an earlier step.
   ------------------------------------------------------------------------------------------------------------ */
SET TERM ^ ;

/* Takes turns for the current transaction (t_items_data_turns): every slot when a_all is 1, in the order of their
   ids (so two deletions never wait for each other crosswise), otherwise the slot of the attachment. A slot that
   another transaction holds is waited for. Once the holder has rolled back, the update goes through in any
   transaction; once it has committed, read committed meets its change as a conflict and simply makes the update
   again, now on the committed row, while a snapshot can never update that row: so the service holds its turns in
   transactions that always roll back (a snapshot client then waits for them and goes on), and only two clients'
   own transactions can still meet that way. A transaction that does not wait (no wait) asks again until the
   holder is done, for at most 30 s; a wait that took half the transaction's lock timeout or more ends it (the
   timeout's own error, or a conflict after which another wait would pass it).
   a_remember = 1, for a caller that takes its turn in a statement of its own before storing readings, notes the
   turn in the transaction's context, so that each reading's trigger need not look it up (noted from inside a
   failed statement, it would outlive that statement's undoing). ITEMS_DATA_TURNS_TAKEN counts the turns taken
   anew, which is how TAKE_READING_TURN knows the turn was held all along since it looked an item up. */
CREATE OR ALTER PROCEDURE TAKE_ITEMS_DATA_TURN (a_all SMALLINT, a_remember SMALLINT) AS
  DECLARE slot INTEGER;
  DECLARE noted INTEGER;
  DECLARE PROCEDURE take (a_slot INTEGER) AS
    DECLARE tries INTEGER = 0;
    DECLARE since TIMESTAMP;
    DECLARE lock_wait INTEGER;
    DECLARE waited INTEGER;
  BEGIN
    since = CAST('NOW' AS TIMESTAMP);
    lock_wait = CAST(RDB$GET_CONTEXT('SYSTEM', 'LOCK_TIMEOUT') AS INTEGER);
    WHILE (1 = 1) DO
    BEGIN
      tries = tries + 1;
      UPDATE t_items_data_turns SET f_tx = CURRENT_TRANSACTION WHERE id = :a_slot;
      LEAVE;
      WHEN GDSCODE deadlock, GDSCODE update_conflict, GDSCODE lock_conflict, GDSCODE lock_timeout DO
      BEGIN
        waited = DATEDIFF(MILLISECOND FROM since TO CAST('NOW' AS TIMESTAMP));
        IF (lock_wait = 0) THEN
        BEGIN
          IF (waited >= 30000) THEN EXCEPTION;
        END
        ELSE IF (tries >= 100 OR RDB$GET_CONTEXT('SYSTEM', 'ISOLATION_LEVEL') <> 'READ COMMITTED' OR
                 (lock_wait > 0 AND waited * 2 >= lock_wait * 1000)) THEN
          EXCEPTION;
      END
    END
  END
BEGIN
  IF (a_all = 1) THEN
    FOR SELECT id FROM t_items_data_turns WHERE f_tx IS DISTINCT FROM CURRENT_TRANSACTION ORDER BY id INTO :slot DO
      EXECUTE PROCEDURE take (:slot);
  ELSE
  BEGIN
    slot = MOD(CURRENT_CONNECTION, 16);
    IF (NOT EXISTS(SELECT 1 FROM t_items_data_turns WHERE id = :slot AND f_tx = CURRENT_TRANSACTION)) THEN
    BEGIN
      EXECUTE PROCEDURE take (:slot);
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

/* The readings of a deleted item that a snapshot deletion cannot see: stored by transactions that committed after
   it started (all of them have, as the deletion holds every turn). Called before the deletion deletes the readings
   it sees: it looks, as committed now, at the readings written by transactions at least as new as the oldest one
   active when the deletion started, and deletes those the deletion does not see, each in a transaction of its own
   (which commits even when the deletion is rolled back). The deletion's own rows are never touched: a transaction
   of its own that met them would wait for the deletion for ever. */
CREATE OR ALTER PROCEDURE DELETE_UNSEEN_READINGS (a_item INTEGER) AS
  DECLARE oldest BIGINT;
  DECLARE reading BIGINT;
BEGIN
  SELECT MON$OLDEST_ACTIVE FROM MON$TRANSACTIONS WHERE MON$TRANSACTION_ID = CURRENT_TRANSACTION INTO :oldest;
  FOR EXECUTE STATEMENT ('SELECT id FROM t_items_data WHERE f_item_id = ? AND RDB$RECORD_VERSION >= ?')
      (a_item, COALESCE(oldest, 0)) WITH AUTONOMOUS TRANSACTION INTO :reading DO
    IF (NOT EXISTS(SELECT 1 FROM t_items_data WHERE id = :reading)) THEN
      EXECUTE STATEMENT ('DELETE FROM t_items_data WHERE id = ?') (reading) WITH AUTONOMOUS TRANSACTION;
END^

/* A reading stored without its number (any writer but the readings writer, which binds it, and the writer for a
   value that is no number) has it worked out here. */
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

/* The service takes every turn for its deletion in a transaction of its own beside it and notes 'ALL'. */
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

SET TERM ; ^

UPDATE OR INSERT INTO t_settings (f_key, f_value) VALUES ('DB_VERSION', '1.9') MATCHING (f_key);
