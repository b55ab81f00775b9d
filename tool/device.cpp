/*
 * Turns the section at the ConfigFile cursor into a DeviceConfig and judges it. loadDeviceConfig
 * reads key after key and notes failures in one valid flag instead of stopping at the first, so a
 * single run can report several problems. The caller must have selected the section beforehand.
 */
#include "tool/device.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstring>
#include <string>

#include "tool/output.h"

namespace tavotool {

namespace {

constexpr uint32_t kParseError = 0xFFFFFFFFu;  // what the address parser gives for garbage

// A required value that is empty counts as missing.
bool getRequired(ConfigFile& f, const char* key, char* out, size_t size, int flags) {
    return f.getString(key, out, size, flags) && out[0] != '\0';
}

}  // namespace

int DeviceConfig::parseUnicastList(const char* text) {
    std::string all(text);
    size_t start = 0;
    for (;;) {
        size_t comma = all.find(',', start);
        std::string piece = all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        uint32_t a = inet_addr(piece.c_str());
        if (a != 0 && a != kParseError && unicast_count < 16) unicast_list[unicast_count++] = a;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return unicast_count > 0;
}

int loadDeviceConfig(unsigned n, ConfigFile& f, DeviceConfig& cfg) {
    int valid = 1;
    char v[LineTable::kMaxLineLength + 1];
    say(" Loading Configuration for Device %u:\n", n);
    std::memset(&cfg, 0, sizeof cfg);
    std::strcpy(cfg.reserved_name, "NULL");

    // Kept to the end, because the access mode is checked against it.
    char type[kNameField] = "";
    if (!getRequired(f, "type", type, sizeof type, ConfigFile::TRIM_LEADING)) {
        say("  ERROR: (device%d) No 'type' Specified for Device.\n", int(n));
        type[0] = '\0';
        valid = 0;
    }
    // A missing type is empty by now and so fails this check too.
    if (std::strcmp(type, "volume") != 0 && std::strcmp(type, "snapshot") != 0) {
        say("  ERROR: (device%d) Invalid 'type' Specified for Device.\n", int(n));
        valid = 0;
    }

    // Names lose the blanks at both ends but keep those inside, which TRIM_ALL would take out.
    const int names = ConfigFile::TRIM_LEADING | ConfigFile::TRIM_TRAILING;
    if (!getRequired(f, "volume_name", cfg.volume_name, kNameField, names)) {
        say("  ERROR: (device%u) No 'volume_name' Specified for Device.\n", n);
        valid = 0;
    }
    if (!getRequired(f, "management_group", cfg.management_group, kNameField, names)) {
        say("  ERROR: (device%u) No 'management_group' Specified for Device.\n", n);
        valid = 0;
    }
    if (!getRequired(f, "auth_group", cfg.auth_group, kNameField, names)) {
        say("  ERROR: (device%u) No 'auth_group' Specified for Device.\n", n);
        valid = 0;
    }

    if (getRequired(f, "ip_bind", v, sizeof v, ConfigFile::TRIM_ALL))
        cfg.ip_bind = inet_addr(v);
    else
        valid = 0;

    if (!f.getBool("use_multicast", cfg.use_multicast)) cfg.use_multicast = 0;

    cfg.reserved1 = 1;
    // A missing key means enabled. getBool alone cannot tell a missing key from an unreadable
    // value, so getString first asks whether the key is there; only an unreadable value makes the
    // section invalid.
    if (f.getString("enabled", v, sizeof v, ConfigFile::TRIM_ALL) && !f.getBool("enabled", cfg.reserved1)) {
        cfg.reserved1 = 1;
        valid = 0;
    }

    if (!f.getBool("use_unicast", cfg.use_unicast)) cfg.use_unicast = 0;

    if (cfg.use_unicast == 1) {
        bool held = f.getString("unicast_list", v, sizeof v, ConfigFile::TRIM_ALL) && cfg.parseUnicastList(v);
        if (!held) {
            // With multicast on, a bad list only brings a warning. Without it unicast is switched
            // off, so the check below reports the lack of a communication mode as well.
            if (cfg.use_multicast) {
                say("  WARNING: (device%u) Unicast is enabled, but 'unicast_list' is invalid.\n", n);
            } else {
                cfg.use_unicast = 0;
                say("  ERROR: (device%u) Unicast is enabled, but 'unicast_list' is invalid and multicast is "
                    "disabled.\n",
                    n);
                valid = 0;
            }
        }
    }
    if (cfg.use_unicast == 0 && cfg.use_multicast == 0) {
        say("  ERROR: (device%u) No communication mode configured.\n", n);
        valid = 0;
    }

    if (!getRequired(f, "access_mode", v, sizeof v, ConfigFile::TRIM_ALL)) return 0;
    if (!strcasecmp(v, "ro") || !strcasecmp(v, "r")) {
        cfg.lock_mode = 1;
    } else if (!strcasecmp(v, "rw") || !strcasecmp(v, "dlm")) {
        cfg.lock_mode = 0;
    } else {
        say("  ERROR: (device%d) Invalid 'access_mode' Specified for Device. \n", int(n));
        cfg.lock_mode = 0;
        valid = 0;
    }
    // A snapshot must be read-only. An unknown mode was set to 0 above, so a snapshot with one
    // gets both messages.
    if (cfg.lock_mode == 0 && std::strcmp(type, "snapshot") == 0) {
        say("  ERROR: (device%d) Invalid 'access_mode' Specified for Device Type. ( type = %s, mode = rw )\n",
            int(n), type);
        valid = 0;
    }
    return valid;
}

}  // namespace tavotool
