#!/usr/bin/python3
"""A secret service that holds back its answer to each item it is asked to create, as when the
keyring is slow to save; SIGUSR1 answers the held ones, each as created. Each creation asked for
and each answered is a line of $HOME/write.log.
"""
import os
import signal

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

SERVICE = 'org.freedesktop.Secret.Service'
COLLECTION = 'org.freedesktop.Secret.Collection'
DEFAULT = '/org/freedesktop/secrets/aliases/default'


def note(line):
    with open(os.path.join(os.environ['HOME'], 'write.log'), 'a') as log:
        log.write(line + '\n')


class Service(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, '/org/freedesktop/secrets')

    @dbus.service.method(SERVICE, in_signature='sv', out_signature='vo')
    def OpenSession(self, algorithm, payload):
        if algorithm != 'plain':
            raise dbus.exceptions.DBusException('only plain', name='org.freedesktop.DBus.Error.NotSupported')
        return dbus.String('', variant_level=1), dbus.ObjectPath('/org/freedesktop/secrets/session/1')


class Collection(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, DEFAULT)
        self.held = []

    @dbus.service.method(COLLECTION, in_signature='a{sv}(oayays)b', out_signature='oo',
                         async_callbacks=('answer', 'fail'))
    def CreateItem(self, properties, secret, replace, answer, fail):
        note('create')
        self.held.append(answer)


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    Service(bus)
    collection = Collection(bus)
    owned = dbus.service.BusName('org.freedesktop.secrets', bus)  # noqa: F841, the name lives as long as this

    def release():
        for answer in collection.held:
            note('created')
            answer(dbus.ObjectPath(DEFAULT + '/1'), dbus.ObjectPath('/'))
        collection.held = []
        return True

    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, release)
    GLib.MainLoop().run()


if __name__ == '__main__':
    main()
