/*
 * Joins engine and model with a bar into one key.
 */
#include "Tavrel/usage/UsageModelTotal.h"

QString UsageModelTotal::id() const
{
    return engine + QLatin1Char('|') + model;
}
