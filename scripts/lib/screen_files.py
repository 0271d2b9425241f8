"""The device files of a screen as it would hold them in the field, written
into a device sandbox's directory (DIR/customer, DIR/software, ...)."""

import os

MAX_DUTY = 500000  # the panel's PWM period; duty = MAX_DUTY - MAX_DUTY / 100 * Luma


def duty_for(level):
    """The duty cycle the agent writes for brightness LEVEL (1..10) with the
    brightness table below (Luma = level * 10)."""
    return MAX_DUTY - (MAX_DUTY // 100) * (level * 10)


def _write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def write_screen_files(d, device_id, group, number, broker_port=None,
                       log_file="/tmp/nimbusd.log", log_cap=262144):
    """Identity, group, screen settings, brightness table, versions and a
    logging set-up (a rolling file LOG_FILE of LOG_CAP bytes, one backup).
    With BROKER_PORT, /software/mqtt.ini sends the agent to 127.0.0.1:PORT."""
    _write(d + "/customer/screenId.ini", "[screen]\ndeviceId=%s\n" % device_id)
    _write(d + "/customer/groupId.ini", "[screen]\ngroupId=%d\nscreenNumber=%d\n" % (group, number))
    _write(d + "/customer/config.ini", "[screen]\ndisplay_type=1\ndisplay_mode=1\nloop_time=10\n"
           "luma_level=5\ncolor_temper_level=3\nlcd_width=1920\nlcd_height=1080\nlcd_type=2\n")
    _write(d + "/customer/volume.ini", "[volume]\nvalue=40\n")
    _write(d + "/customer/luma_config.ini",
           "".join("[luma_%d]\nLuma=%d\n" % (n, n * 10) for n in range(1, 11)))
    _write(d + "/software/version.ini", "[version]\nsversion=1.0.3.7\ntversion=2.1.0\n")
    _write(d + "/software/mqtt/log4cpp.properties",
           "log4cpp.rootCategory=INFO, file\n"
           "log4cpp.appender.file=RollingFileAppender\n"
           "log4cpp.appender.file.fileName=%s\n"
           "log4cpp.appender.file.maxFileSize=%d\n"
           "log4cpp.appender.file.maxBackupIndex=1\n"
           "log4cpp.appender.file.layout=PatternLayout\n"
           "log4cpp.appender.file.layout.ConversionPattern=%%d %%p %%m%%n\n" % (log_file, log_cap))
    if broker_port is not None:
        _write(d + "/software/mqtt.ini", "[mqtt]\ncn_host=127.0.0.1\ncn_port=%d\n" % broker_port)
    _write(d + "/sys/class/pwm/pwmchip0/pwm0/duty_cycle", "0\n")


def read_duty(d):
    """The duty cycle in DIR's PWM file as text (the agent pads it with NULs)."""
    with open(os.path.join(d, "sys/class/pwm/pwmchip0/pwm0/duty_cycle")) as f:
        return f.read().replace("\0", "").strip()


def env_file(build_dir):
    """The build's nimbusd.env: the agent's built-in broker hosts and login."""
    return os.path.join(build_dir, "nimbusd.env")


def build_env(build_dir):
    """The KEY=VALUE lines of the build's nimbusd.env as a dict: NIMBUSD_USER,
    NIMBUSD_PASSWORD, NIMBUSD_HOSTNAME, NIMBUSD_HOSTNAME_OVERSEA."""
    values = {}
    with open(env_file(build_dir)) as f:
        for line in f:
            key, sep, value = line.rstrip("\n").partition("=")
            if sep:
                values[key] = value
    return values


def broker_hosts(build_dir):
    """The agent's two built-in broker host names."""
    env = build_env(build_dir)
    return [env["NIMBUSD_HOSTNAME"], env["NIMBUSD_HOSTNAME_OVERSEA"]]
