/* Korvane database update 1.5 (run by the control panel's update, in one transaction). */

UPDATE OR INSERT INTO t_settings (f_key, f_value) VALUES ('DB_VERSION', '1.5') MATCHING (f_key);
