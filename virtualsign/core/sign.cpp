#include "sign.h"

Sign::Sign(const SignModel& model) : m_model(model) { }

SignReaction Sign::feed(QByteArrayView bytes)
{
    SignReaction reaction;
    for (const ParseResult& result : m_parser.feed(bytes)) {
        if (const auto* message = std::get_if<SignMessage>(&result)) {
            take(*message, reaction);
        } else {
            const auto& problem = std::get<ParseProblem>(result);
            reaction.log
                << QStringLiteral("cannot parse (%1): %2").arg(problem.what, escapeBytes(problem.bytes));
        }
    }
    return reaction;
}

void Sign::take(const SignMessage& message, SignReaction& reaction)
{
    if (message.signId != m_model.id()) {
        reaction.log << QStringLiteral("not for me (Sign ID %1): %2")
                            .arg(message.signId, 2, 10, QLatin1Char('0'))
                            .arg(escapeBytes(message.bytes));
        return;
    }
    reaction.log << QStringLiteral("received: %1").arg(escapeBytes(message.bytes));
    for (const SignCommand& command : message.commands)
        apply(command, reaction);
}

void Sign::apply(const SignCommand& command, SignReaction& reaction)
{
    using Kind = SignCommand::Kind;
    DimSetting dimming = m_model.dimming();
    switch (command.kind) {
    case Kind::SystemData:
        reaction.reply += m_model.systemData();
        return;
    case Kind::SelfTest:
        reaction.selfTest = true;
        return;
    case Kind::Value:
        m_model.setValue(command.line, command.text);
        break;
    case Kind::Format:
        m_model.setFormat(command.line, command.text);
        break;
    case Kind::DimPhotoSensor:
        dimming.mode = DimMode::PhotoSensor;
        dimming.day = command.levels[0];
        dimming.night = command.levels[1];
        m_model.setDimming(dimming);
        break;
    case Kind::DimFixed:
        dimming.mode = DimMode::Fixed;
        dimming.fixed = command.levels[0];
        m_model.setDimming(dimming);
        break;
    }
    reaction.changed = true;
}
