/* Korvane database update 1.7 (run by the control panel's update, in one transaction). */

UPDATE OR INSERT INTO t_settings (f_key, f_value) VALUES ('DB_VERSION', '1.7') MATCHING (f_key);
