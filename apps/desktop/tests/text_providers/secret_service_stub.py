"""What the stand-in secret services share: plain sessions, the log of what they were asked, and a
main loop that owns the service's bus name and calls back on SIGUSR1."""
import os
import signal

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

SERVICE = 'org.freedesktop.Secret.Service'


def note_in(log_name):
    """A function that adds a line to $HOME/`log_name`."""
    def note(line):
        with open(os.path.join(os.environ['HOME'], log_name), 'a') as log:
            log.write(line + '\n')
    return note


class PlainSessions(dbus.service.Object):
    """The service object, which opens unencrypted sessions only."""
    def __init__(self, bus):
        super().__init__(bus, '/org/freedesktop/secrets')

    @dbus.service.method(SERVICE, in_signature='sv', out_signature='vo')
    def OpenSession(self, algorithm, payload):
        if algorithm != 'plain':
            raise dbus.exceptions.DBusException('only plain', name='org.freedesktop.DBus.Error.NotSupported')
        return dbus.String('', variant_level=1), dbus.ObjectPath('/org/freedesktop/secrets/session/1')


def serve(make_objects, on_usr1):
    """Runs the service: `make_objects(bus)` exports its objects, `on_usr1` answers SIGUSR1."""
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    objects = make_objects(bus)  # noqa: F841, exported as long as they live
    owned = dbus.service.BusName('org.freedesktop.secrets', bus)  # noqa: F841, likewise the name

    def answer():
        on_usr1()
        return True

    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, answer)
    GLib.MainLoop().run()
