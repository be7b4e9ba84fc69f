-- The table QUAVID stores its readings in: one row per good reading.
-- QUAVID inserts temp and hum, and with sql_time_column=ts in dht22.ini the
-- time the reading was taken; every other column takes its default.
-- Load it into the database named in dht22.ini (sql_db), for example:
--   mariadb weather < /usr/share/quavid/schema.sql
-- The table's name must match sql_table in dht22.ini.
CREATE TABLE IF NOT EXISTS readings (
  id   INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,
  -- Degrees Celsius and percent relative humidity; the sensors resolve 0.1.
  temp DECIMAL(5,1) NOT NULL,
  hum  DECIMAL(5,1) NOT NULL,
  -- When the reading was taken, to the microsecond (without sql_time_column:
  -- when the row was stored). Unique: a batch of spooled readings sent again
  -- after the logger was killed comes back as duplicates of this key, which
  -- QUAVID takes as already stored.
  ts   TIMESTAMP(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  UNIQUE KEY readings_ts (ts)
);
-- Several boards writing into one table: each stores its source (with
-- sql_source_column=source in dht22.ini), and the key takes the time with
-- the source, so that two boards' readings in the same microsecond are both
-- kept:
--   ALTER TABLE readings ADD source VARCHAR(64) NOT NULL,
--     DROP KEY readings_ts, ADD UNIQUE KEY readings_ts (ts, source);
