#!/usr/bin/python3
"""A secret service whose one item is locked and whose unlock prompt nobody answers, as when the
keyring's owner walks away from the password dialog. Dismissing the prompt ends it, as the real
service does; so does SIGUSR1, which lets a test end a call it could not stop itself. Each prompt
shown and each dismissal is a line of $HOME/unlock.log.
"""
import os
import signal

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

SERVICE = 'org.freedesktop.Secret.Service'
PROMPT = 'org.freedesktop.Secret.Prompt'
ITEM = '/org/freedesktop/secrets/collection/login/1'


def note(line):
    with open(os.path.join(os.environ['HOME'], 'unlock.log'), 'a') as log:
        log.write(line + '\n')


class Prompt(dbus.service.Object):
    @dbus.service.method(PROMPT, in_signature='s', out_signature='')
    def Prompt(self, window_id):
        note('prompt')

    @dbus.service.method(PROMPT, in_signature='', out_signature='')
    def Dismiss(self):
        note('dismiss')
        self.Completed(True, dbus.Array([], signature='o', variant_level=1))

    @dbus.service.signal(PROMPT, signature='bv')
    def Completed(self, dismissed, result):
        pass


class Service(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, '/org/freedesktop/secrets')
        self.bus = bus
        self.prompts = []

    @dbus.service.method(SERVICE, in_signature='sv', out_signature='vo')
    def OpenSession(self, algorithm, payload):
        if algorithm != 'plain':
            raise dbus.exceptions.DBusException('only plain', name='org.freedesktop.DBus.Error.NotSupported')
        return dbus.String('', variant_level=1), dbus.ObjectPath('/org/freedesktop/secrets/session/1')

    @dbus.service.method(SERVICE, in_signature='a{ss}', out_signature='aoao')
    def SearchItems(self, attributes):
        return dbus.Array([], signature='o'), dbus.Array([ITEM], signature='o')

    @dbus.service.method(SERVICE, in_signature='ao', out_signature='aoo')
    def Unlock(self, objects):
        path = '/org/freedesktop/secrets/prompt/p%d' % len(self.prompts)
        self.prompts.append(Prompt(self.bus, path))
        return dbus.Array([], signature='o'), dbus.ObjectPath(path)


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    service = Service(bus)
    owned = dbus.service.BusName('org.freedesktop.secrets', bus)  # noqa: F841, the name lives as long as this

    def release():
        for prompt in service.prompts:
            prompt.Completed(True, dbus.Array([], signature='o', variant_level=1))
        return True

    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, release)
    GLib.MainLoop().run()


if __name__ == '__main__':
    main()
