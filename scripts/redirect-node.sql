-- The tables a redirect node's PostgreSQL database must hold for manager to serve it: manager
-- writes the catalog into `redirections` and reads the clicks back from `click_counters` and
-- `click_events`. The node program fills the click tables and may add tables and columns of its
-- own. Safe to run again on a database that has them already:
--
--   psql "host=edge-1 dbname=redirects user=zelvani_node" -v ON_ERROR_STOP=1 -f scripts/redirect-node.sql

SET client_min_messages = warning;

-- One row per short link; `code` is the short code with a leading "/" ("/launch").
CREATE TABLE IF NOT EXISTS redirections (
  code         text PRIMARY KEY,
  target_url   text NOT NULL,
  expires_at   timestamptz,          -- NULL: never expires
  fallback_url text,                 -- NULL: none; served once the link has expired
  tracking     text NOT NULL,        -- "none", "counter" or "full"
  mtime        timestamptz NOT NULL DEFAULT now()
);

-- Clicks per code and UTC day, one row each.
CREATE TABLE IF NOT EXISTS click_counters (
  code  text NOT NULL,
  day   date NOT NULL,
  count bigint NOT NULL DEFAULT 0,
  PRIMARY KEY (code, day)
);

-- One row per click of a link whose tracking is "full".
CREATE TABLE IF NOT EXISTS click_events (
  code         text NOT NULL,
  ts           timestamptz NOT NULL DEFAULT now(),
  country_code text,                 -- two letters, or NULL
  referrer     text
);
-- manager reads the clicks of the last few days.
CREATE INDEX IF NOT EXISTS click_events_ts ON click_events (ts);

-- The version of the node's schema, in its only row.
CREATE TABLE IF NOT EXISTS meta (
  id      boolean PRIMARY KEY DEFAULT true CHECK (id),
  version bigint NOT NULL
);
INSERT INTO meta (id, version) VALUES (true, 1) ON CONFLICT (id) DO NOTHING;
