#!/usr/bin/python3
"""A secret service that holds back its answer to each item it is asked to create or delete, as
when the keyring is slow to save; every search finds the one item. SIGUSR1 answers the held calls,
each as done. Each call asked for ("create", "delete") and each answered ("created", "deleted") is a
line of $HOME/write.log.
"""
import dbus
import dbus.service

from secret_service_stub import SERVICE, PlainSessions, note_in, serve

COLLECTION = 'org.freedesktop.Secret.Collection'
ITEM = 'org.freedesktop.Secret.Item'
DEFAULT = '/org/freedesktop/secrets/aliases/default'
HELD = []  # (line noted when answered, answer, its arguments)


def hold(asked, answered, answer, *reply):
    note(asked)
    HELD.append((answered, answer, reply))


note = note_in('write.log')


class Service(PlainSessions):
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


def release():
    for line, answer, reply in HELD:
        note(line)
        answer(*reply)
    HELD.clear()


def main():
    serve(lambda bus: [Service(bus), Collection(bus), Item(bus)], release)


if __name__ == '__main__':
    main()
