/*
 * Answers from public fields that the test fills in, and counts some of the calls in other fields.
 * With grantOnRequest set, requestAccessibility() changes what later accessibility queries report;
 * the other calls leave the scripted answers as they are.
 */
#pragma once

#include "Tavrel/platform/SessionPermissions.h"

// Test double: a scripted session that counts what it was asked.
class FakeSessionPermissions : public SessionPermissions {
public:
    DisplayServer server = DisplayServer::x11;
    bool accessibility = false;
    bool capture = true;
    bool input = true;
    bool grantOnRequest = false;
    bool settingsAvailable = true;
    bool captureRequestable = false;
    int captureRequests = 0;
    int requests = 0;
    int settingsOpened = 0;
    // Mutable because const queries count themselves. accessibilityEnabled() and
    // screenCaptureAvailable() share it, so one call of each gives 2.
    mutable int queries = 0;

    DisplayServer displayServer() const override { return server; }
    bool accessibilityEnabled() const override
    {
        ++queries;
        return accessibility;
    }
    bool screenCaptureAvailable() const override
    {
        ++queries;
        return capture;
    }
    bool canRequestScreenCapture() const override { return captureRequestable; }
    bool requestScreenCapture() override
    {
        ++captureRequests;
        return captureRequestable;
    }
    bool syntheticInputAvailable() const override { return input; }
    bool requestAccessibility() override
    {
        ++requests;
        if (grantOnRequest)
            accessibility = true;
        // True even when nothing was granted, so a test can play a request that was made while
        // accessibility stays off.
        return true;
    }
    bool openAccessibilitySettings() override
    {
        ++settingsOpened;
        return settingsAvailable;
    }
    bool canOpenAccessibilitySettings() const override { return settingsAvailable; }
};
