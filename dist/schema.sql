-- The table QUAVID stores its readings in: one row per good reading.
-- QUAVID inserts only temp and hum; every other column takes its default.
-- Load it into the database named in dht22.ini (sql_db), for example:
--   mariadb weather < /usr/share/quavid/schema.sql
-- The table's name must match sql_table in dht22.ini.
CREATE TABLE IF NOT EXISTS readings (
  id   INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,
  -- Degrees Celsius and percent relative humidity; the sensors resolve 0.1.
  temp DECIMAL(5,1) NOT NULL,
  hum  DECIMAL(5,1) NOT NULL,
  -- When the row was stored: the reading's time, to within a second.
  ts   TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  KEY readings_ts (ts)
);
