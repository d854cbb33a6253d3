#!/usr/bin/python3
"""A secret service whose one item is locked and whose unlock prompt nobody answers, as when the
keyring's owner walks away from the password dialog. Dismissing the prompt ends it, as the real
service does; so does SIGUSR1, which lets a test end a call it could not stop itself. Each prompt
shown and each dismissal is a line of $HOME/unlock.log.
"""
import dbus
import dbus.service

from secret_service_stub import SERVICE, PlainSessions, note_in, serve

PROMPT = 'org.freedesktop.Secret.Prompt'
ITEM = '/org/freedesktop/secrets/collection/login/1'


note = note_in('unlock.log')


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


class Service(PlainSessions):
    def __init__(self, bus):
        super().__init__(bus)
        self.bus = bus
        self.prompts = []

    @dbus.service.method(SERVICE, in_signature='a{ss}', out_signature='aoao')
    def SearchItems(self, attributes):
        return dbus.Array([], signature='o'), dbus.Array([ITEM], signature='o')

    @dbus.service.method(SERVICE, in_signature='ao', out_signature='aoo')
    def Unlock(self, objects):
        path = '/org/freedesktop/secrets/prompt/p%d' % len(self.prompts)
        self.prompts.append(Prompt(self.bus, path))
        return dbus.Array([], signature='o'), dbus.ObjectPath(path)


def main():
    service = None

    def export(bus):
        nonlocal service
        service = Service(bus)
        return service

    def release():
        for prompt in service.prompts:
            prompt.Completed(True, dbus.Array([], signature='o', variant_level=1))

    serve(export, release)


if __name__ == '__main__':
    main()
