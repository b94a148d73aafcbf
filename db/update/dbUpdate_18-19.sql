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

UPDATE OR INSERT INTO t_settings (f_key, f_value) VALUES ('DB_VERSION', '1.9') MATCHING (f_key);
