/* Korvane database update 1.6 (run by the control panel's update, in one transaction). */

/* From this version on the readings are stored in UTC; the control panel moves the older ones (which
   hold local time) and stores the machine's offset here, in the transaction of this script. */
INSERT INTO t_settings (f_key, f_value)
  SELECT 'TIME_ZONE_INT', '0' FROM RDB$DATABASE
  WHERE NOT EXISTS (SELECT 1 FROM t_settings WHERE f_key = 'TIME_ZONE_INT');

UPDATE OR INSERT INTO t_settings (f_key, f_value) VALUES ('DB_VERSION', '1.6') MATCHING (f_key);
