/*
 * Turns a pose into a fixed list of atlas frames with one delay per frame. Idle and walking clips
 * depend on the facing, while the other kinds ignore it.
 */
#include "Tavrel/companion/CompanionClip.h"

namespace {

CompanionClip idle(CompanionFacing facing)
{
    // Each idle sheet holds four facings of four frames, so the order of CompanionFacing matters:
    // value 5 gives the diagonal sheet, position 1 and frames 4 to 7.
    const int position = int(facing) % 4;
    const QString sheet = int(facing) < 4 ? QStringLiteral("idleCardinal") : QStringLiteral("idleDiagonal");
    const bool away = CompanionFacings::looksAway(facing);
    // Offsets and delays pair up by index, seven each when looking away and five each otherwise;
    // change both lists together.
    const QList<int> offsets = away ? QList<int>{0, 1, 0, 0, 2, 3, 0} : QList<int>{0, 1, 2, 3, 0};
    const QList<double> delays =
        away ? QList<double>{3.2, 1.2, 3.0, 2.8, 0.6, 1.2, 2.8} : QList<double>{2.6, 0.9, 0.18, 1.4, 1.8};
    QList<int> indices;
    for (int offset : offsets)
        indices.append(offset + 4 * position);
    return {sheet, indices, delays};
}

CompanionClip walk(CompanionFacing facing)
{
    // Front and the diagonal facings have no walking block of their own here and use block 0.
    int block = 0;
    if (facing == CompanionFacing::left)
        block = 1;
    else if (facing == CompanionFacing::back)
        block = 2;
    else if (facing == CompanionFacing::right)
        block = 3;
    const int first = 4 * block;
    return {QStringLiteral("directions"), {first, first + 1, first + 2, first + 3}, {0.16, 0.16, 0.16, 0.16}};
}

} // namespace

CompanionClip CompanionClip::forPose(const CompanionPose &pose)
{
    using Kind = CompanionPose::Kind;
    switch (pose.kind) {
    case Kind::idle:
        return idle(pose.facing);
    case Kind::walk:
        return walk(pose.facing);
    case Kind::climb:
        return {QStringLiteral("directions"), {16, 17, 18, 19}, {0.26, 0.26, 0.26, 0.26}};
    case Kind::hop:
        return {QStringLiteral("directions"), {20, 21, 22, 23}, {0.4, 0.24, 0.3, 0.7}};
    case Kind::wave:
        return {QStringLiteral("expressions"), {16, 17, 18, 19, 18, 17}, {0.7, 0.2, 0.2, 0.4, 0.2, 0.7}};
    case Kind::sleep:
        return {QStringLiteral("expressions"), {20, 21, 22, 23}, {1.5, 2.0, 2.0, 1.5}};
    case Kind::talk:
        break;
    }
    // Talking uses the front-right idle clip, whatever facing the pose carries.
    return idle(CompanionFacing::frontRight);
}
