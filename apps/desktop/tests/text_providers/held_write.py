#!/usr/bin/python3
"""A secret service that holds back its answer to each item it is asked to create or delete, as
when the keyring is slow to save; every search finds the one item. SIGUSR1 answers the held calls,
each as done. Each call asked for ("create", "delete") and each answered ("created", "deleted") is a
line of $HOME/write.log.
"""
import os
import signal

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

SERVICE = 'org.freedesktop.Secret.Service'
COLLECTION = 'org.freedesktop.Secret.Collection'
ITEM = 'org.freedesktop.Secret.Item'
DEFAULT = '/org/freedesktop/secrets/aliases/default'
HELD = []  # (line noted when answered, answer, its arguments)


def hold(asked, answered, answer, *reply):
    note(asked)
    HELD.append((answered, answer, reply))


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

    @dbus.service.method(SERVICE, in_signature='a{ss}', out_signature='aoao')
    def SearchItems(self, attributes):
        return [dbus.ObjectPath(DEFAULT + '/1')], dbus.Array([], signature='o')


class Collection(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, DEFAULT)

    @dbus.service.method(COLLECTION, in_signature='a{sv}(oayays)b', out_signature='oo',
                         async_callbacks=('answer', 'fail'))
    def CreateItem(self, properties, secret, replace, answer, fail):
        hold('create', 'created', answer, dbus.ObjectPath(DEFAULT + '/1'), dbus.ObjectPath('/'))


class Item(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, DEFAULT + '/1')

    @dbus.service.method(ITEM, in_signature='', out_signature='o', async_callbacks=('answer', 'fail'))
    def Delete(self, answer, fail):
        hold('delete', 'deleted', answer, dbus.ObjectPath('/'))


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    Service(bus)
    Collection(bus)
    Item(bus)
    owned = dbus.service.BusName('org.freedesktop.secrets', bus)  # noqa: F841, the name lives as long as this

    def release():
        for line, answer, reply in HELD:
            note(line)
            answer(*reply)
        HELD.clear()
        return True

    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, release)
    GLib.MainLoop().run()


if __name__ == '__main__':
    main()
