#pragma once

#include <QString>

#include <array>
#include <optional>

// The eight directions the character can face: four cardinal, then four
// diagonal; a facing's place in its group picks its frames in the idle sheets.
enum class CompanionFacing { front, left, back, right, frontLeft, backLeft, backRight, frontRight };

namespace CompanionFacings {

inline constexpr std::array<CompanionFacing, 8> all = {
    CompanionFacing::front,     CompanionFacing::left,     CompanionFacing::back,      CompanionFacing::right,
    CompanionFacing::frontLeft, CompanionFacing::backLeft, CompanionFacing::backRight, CompanionFacing::frontRight};

QString rawValue(CompanionFacing facing);
std::optional<CompanionFacing> fromRawValue(const QString &value);
// back, backLeft and backRight look away from the viewer.
bool looksAway(CompanionFacing facing);

} // namespace CompanionFacings

// What the character shows. `facing` matters only for idle and walk.
struct CompanionPose {
    enum class Kind { idle, walk, climb, hop, wave, sleep, talk };
    Kind kind = Kind::idle;
    CompanionFacing facing = CompanionFacing::frontRight;

    static CompanionPose idle(CompanionFacing facing) { return {Kind::idle, facing}; }
    static CompanionPose walk(CompanionFacing facing) { return {Kind::walk, facing}; }
    static CompanionPose climb() { return {Kind::climb}; }
    static CompanionPose hop() { return {Kind::hop}; }
    static CompanionPose wave() { return {Kind::wave}; }
    static CompanionPose sleep() { return {Kind::sleep}; }
    static CompanionPose talk() { return {Kind::talk}; }

    bool operator==(const CompanionPose &other) const
    {
        const bool faced = kind == Kind::idle || kind == Kind::walk;
        return kind == other.kind && (!faced || facing == other.facing);
    }
};
