#!/usr/bin/python3
"""A stand-in for org.freedesktop.login1 on a test session's own system bus,
enough for gnome-shell 43 to start (it builds proxies of the manager and of
its user and session at start) and for clients that take an inhibitor lock
(the wake lock). Every property read answers nothing; Inhibit hands back one
end of a pipe and keeps the other. Refuses to run on any bus but a test's."""
import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

address = os.environ.get("DBUS_SYSTEM_BUS_ADDRESS", "")
if not address.endswith("/system-bus"):
    sys.exit("not a test session's system bus: " + address)

MANAGER = "org.freedesktop.login1.Manager"
PROPERTIES = "org.freedesktop.DBus.Properties"


class Login(dbus.service.FallbackObject):
    """Answers at every object path: the manager, user/self, session/auto."""

    def __init__(self, bus):
        super().__init__(bus, "/")
        self.held = []

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return dbus.Dictionary({}, signature="sv")

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        raise dbus.exceptions.DBusException("org.freedesktop.DBus.Error.UnknownProperty", name)

    @dbus.service.method(MANAGER, in_signature="ssss", out_signature="h")
    def Inhibit(self, what, who, why, mode):
        print("Inhibit", what, who, why, mode, flush=True)
        kept, given = os.pipe()
        self.held.append(kept)
        return dbus.types.UnixFd(given)

    @dbus.service.method(MANAGER, in_signature="", out_signature="a(susso)")
    def ListSessions(self):
        return dbus.Array([], signature="(susso)")

    @dbus.service.method(MANAGER, in_signature="s", out_signature="o")
    def GetSession(self, name):
        raise dbus.exceptions.DBusException("org.freedesktop.login1.NoSuchSession", "no session " + name)

    @dbus.service.method(MANAGER, in_signature="u", out_signature="o")
    def GetSessionByPID(self, pid):
        raise dbus.exceptions.DBusException("org.freedesktop.login1.NoSessionForPID", "no session")

    @dbus.service.method(MANAGER, in_signature="", out_signature="s")
    def CanSuspend(self):
        return "na"

    @dbus.service.signal(MANAGER, signature="b")
    def PrepareForSleep(self, start):
        pass


DBusGMainLoop(set_as_default=True)
bus = dbus.SystemBus()
name = dbus.service.BusName("org.freedesktop.login1", bus)
login = Login(bus)
print("ready", flush=True)
GLib.MainLoop().run()
