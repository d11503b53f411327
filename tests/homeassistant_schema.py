"""The keys Home Assistant's MQTT platforms take in a discovery configuration, written down from
its documentation of each platform (home-assistant.io, integrations/<platform>.mqtt), with the
type each key must have and the values some of them allow. `check(platform, config)` returns
what Home Assistant would refuse or ignore, as a list of sentences (empty: it validates).

Only the keys documented for a platform are accepted: a key of another platform, a misspelt one
or one Home Assistant has removed (`object_id`, replaced by `default_entity_id`) is reported.
"""

STR, INT, NUM, BOOL, LIST, MAP, TEMPLATE = "string", "integer", "number", "boolean", "list", "map", "template"

# Keys every entity platform documents.
COMMON = {
    "availability": LIST,
    "availability_mode": STR,
    "availability_template": TEMPLATE,
    "availability_topic": STR,
    "default_entity_id": STR,
    "device": MAP,
    "enabled_by_default": BOOL,
    "encoding": STR,
    "entity_category": STR,
    "entity_picture": STR,
    "json_attributes_template": TEMPLATE,
    "json_attributes_topic": STR,
    "name": STR,
    "payload_available": STR,
    "payload_not_available": STR,
    "qos": INT,
    "unique_id": STR,
}

PLATFORMS = {
    "text": {
        "required": ["command_topic"],
        "keys": {"command_template": TEMPLATE, "command_topic": STR, "max": INT, "min": INT,
                 "mode": STR, "pattern": STR, "retain": BOOL, "state_topic": STR,
                 "value_template": TEMPLATE},
        "values": {"mode": {"text", "password"}},
    },
    "button": {
        "required": [],
        "keys": {"command_template": TEMPLATE, "command_topic": STR, "device_class": STR,
                 "payload_press": STR, "retain": BOOL},
        "values": {"device_class": {"identify", "restart", "update"}},
    },
    "select": {
        "required": ["command_topic", "options"],
        "keys": {"command_template": TEMPLATE, "command_topic": STR, "optimistic": BOOL,
                 "options": LIST, "retain": BOOL, "state_topic": STR, "value_template": TEMPLATE},
        "values": {},
    },
    "number": {
        "required": ["command_topic"],
        "keys": {"command_template": TEMPLATE, "command_topic": STR, "device_class": STR,
                 "max": NUM, "min": NUM, "mode": STR, "optimistic": BOOL, "payload_reset": STR,
                 "retain": BOOL, "state_topic": STR, "step": NUM, "unit_of_measurement": STR,
                 "value_template": TEMPLATE},
        "values": {"mode": {"auto", "box", "slider"}},
    },
    "image": {
        "required": [],
        "one_of": ["image_topic", "url_topic"],
        "keys": {"content_type": STR, "image_encoding": STR, "image_topic": STR,
                 "url_template": TEMPLATE, "url_topic": STR},
        "values": {"image_encoding": {"b64"}},
    },
    "sensor": {
        "required": ["state_topic"],
        "keys": {"device_class": STR, "expire_after": INT, "force_update": BOOL,
                 "last_reset_value_template": TEMPLATE, "options": LIST, "state_class": STR,
                 "state_topic": STR, "suggested_display_precision": INT,
                 "unit_of_measurement": STR, "value_template": TEMPLATE},
        "values": {"state_class": {"measurement", "measurement_angle", "total", "total_increasing"}},
    },
    "binary_sensor": {
        "required": ["state_topic"],
        "keys": {"device_class": STR, "expire_after": INT, "force_update": BOOL, "off_delay": INT,
                 "payload_off": STR, "payload_on": STR, "state_topic": STR,
                 "value_template": TEMPLATE},
        "values": {},
    },
}

DEVICE_KEYS = {"configuration_url": STR, "connections": LIST, "hw_version": STR,
               "identifiers": LIST, "manufacturer": STR, "model": STR, "model_id": STR,
               "name": STR, "serial_number": STR, "suggested_area": STR, "sw_version": STR,
               "via_device": STR}

# The device classes used here, of those each platform documents.
DEVICE_CLASSES = {"sensor": {"timestamp", "duration", "temperature"}, "binary_sensor": {"problem"}}


def _is(kind, value):
    if kind in (STR, TEMPLATE):
        return isinstance(value, str)
    if kind == INT:
        return isinstance(value, int) and not isinstance(value, bool)
    if kind == NUM:
        return isinstance(value, (int, float)) and not isinstance(value, bool)
    if kind == BOOL:
        return isinstance(value, bool)
    if kind == LIST:
        return isinstance(value, list)
    if kind == MAP:
        return isinstance(value, dict)
    return False


def check(platform, config):
    if platform not in PLATFORMS:
        return ["no platform " + platform]
    rules = PLATFORMS[platform]
    keys = dict(COMMON, **rules["keys"])
    faults = []
    for key, value in config.items():
        if key not in keys:
            faults.append(f"{platform}: {key} is not a documented key")
        elif not _is(keys[key], value):
            faults.append(f"{platform}: {key} must be a {keys[key]}, not {value!r}")
        elif key in rules["values"] and value not in rules["values"][key]:
            faults.append(f"{platform}: {key} may not be {value!r}")
    for key in rules["required"]:
        if key not in config:
            faults.append(f"{platform}: {key} is required")
    if "one_of" in rules and sum(k in config for k in rules["one_of"]) != 1:
        faults.append(f"{platform}: exactly one of {rules['one_of']} is required")
    if "availability" in config and "availability_topic" in config:
        faults.append(f"{platform}: availability and availability_topic exclude each other")
    if config.get("entity_category") not in (None, "config", "diagnostic"):
        faults.append(f"{platform}: entity_category {config['entity_category']!r}")
    if "device_class" in config and platform in DEVICE_CLASSES and \
            config["device_class"] not in DEVICE_CLASSES[platform]:
        faults.append(f"{platform}: device_class {config['device_class']!r}")
    if platform == "text" and not 0 <= config.get("min", 0) <= config.get("max", 255) <= 255:
        faults.append("text: min and max must lie in 0..255")
    if platform == "number" and config.get("step", 1) < 0.001:
        faults.append("number: step must be at least 0.001")
    if platform == "select" and not all(isinstance(o, str) for o in config.get("options", [])):
        faults.append("select: options must be strings")
    default_id = config.get("default_entity_id")
    if default_id is not None and not default_id.startswith(platform + "."):
        faults.append(f"{platform}: default_entity_id must start with {platform}.")
    device = config.get("device")
    if device is not None:
        if "unique_id" not in config:
            faults.append(f"{platform}: a device needs a unique_id")
        if not device.get("identifiers") and not device.get("connections"):
            faults.append(f"{platform}: a device needs identifiers or connections")
        for key, value in device.items():
            if key not in DEVICE_KEYS:
                faults.append(f"{platform}: device.{key} is not a documented key")
            elif not _is(DEVICE_KEYS[key], value) and not (key == "identifiers" and isinstance(value, str)):
                faults.append(f"{platform}: device.{key} must be a {DEVICE_KEYS[key]}")
        url = device.get("configuration_url", "http://")
        if not url.startswith(("http://", "https://", "homeassistant://")):
            faults.append(f"{platform}: device.configuration_url {url!r}")
    return faults
