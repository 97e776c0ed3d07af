/*
 * Builds the SQL text that sets up a YOURLS site's tables on MariaDB. The table names are formed
 * from the prefix, and the site value goes in as a hexadecimal literal, so its quotes or
 * backslashes cannot end the string early.
 */
#include "internal/testutil/yourls.h"

#include <fmt/format.h>

namespace zv::testutil {

// Writes two hex digits for each byte and lets the server read them as utf8mb4: "a'b" becomes
// CONVERT(X'612762' USING utf8mb4).
std::string MariaDBText(std::string_view s) {
  std::string hex;
  hex.reserve(2 * s.size());
  // The bytes are taken as unsigned, since a plain char may be negative from 0x80 on and would
  // then print with a minus sign.
  for (unsigned char c : s) hex += fmt::format("{:02X}", c);
  return fmt::format("CONVERT(X'{}' USING utf8mb4)", hex);
}

// `prefix` is placed between backticks as it stands, so it must hold no backtick; only `site` is
// encoded.
std::string YOURLSTablesSQL(std::string_view prefix, std::string_view site) {
  return fmt::format(
      "CREATE TABLE `{0}url` (\n"
      "  keyword varchar(100) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,\n"
      "  url text NOT NULL,\n"
      "  title text,\n"
      "  `timestamp` timestamp NOT NULL DEFAULT current_timestamp(),\n"
      "  ip varchar(41) NOT NULL,\n"
      "  clicks int(10) unsigned NOT NULL,\n"
      "  PRIMARY KEY (keyword), KEY `timestamp` (`timestamp`), KEY ip (ip)\n"
      ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;\n"
      "CREATE TABLE `{0}log` (\n"
      "  click_id int(11) NOT NULL AUTO_INCREMENT,\n"
      "  click_time datetime NOT NULL,\n"
      "  shorturl varchar(100) NOT NULL,\n"
      "  referrer text NOT NULL,\n"
      "  user_agent varchar(255) NOT NULL,\n"
      "  ip_address varchar(41) NOT NULL,\n"
      "  country_code char(2) NOT NULL,\n"
      "  PRIMARY KEY (click_id), KEY shorturl (shorturl)\n"
      ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;\n"
      "CREATE TABLE `{0}options` (\n"
      "  option_id bigint(20) unsigned NOT NULL AUTO_INCREMENT,\n"
      "  option_name varchar(64) NOT NULL DEFAULT '',\n"
      "  option_value longtext NOT NULL,\n"
      "  PRIMARY KEY (option_id, option_name), KEY option_name (option_name)\n"
      ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;\n"
      "INSERT INTO `{0}options` (option_name, option_value) VALUES ('version', '1.9.2'),\n"
      "  ('site', {1});\n",
      prefix, MariaDBText(site));
}

}  // namespace zv::testutil
