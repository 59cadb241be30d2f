/*
 * Turns bytes from the line into a reaction. The parser yields messages and problems, a message is
 * matched to a model by its Sign ID, and its commands then change that model or fill in the
 * reaction. Nothing is sent from here: the caller acts on the reply, the log and the flags.
 */
#include "sign.h"

Sign::Sign(const SignModel& model) : m_models{model} { }

Sign::Sign(const QList<SignModel>& models) : m_models(models)
{
    // model() hands out the first element, so the list must not stay empty.
    if (m_models.isEmpty())
        m_models << SignModel();
}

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
    // Were two models to share an ID, only the first would get the message.
    const auto model = std::find_if(m_models.begin(), m_models.end(),
                                    [&message](const SignModel& m) { return m.id() == message.signId; });
    if (model == m_models.end()) {
        reaction.log << QStringLiteral("not for me (Sign ID %1): %2")
                            .arg(message.signId, 2, 10, QLatin1Char('0'))
                            .arg(escapeBytes(message.bytes));
        return;
    }
    reaction.log << QStringLiteral("received: %1").arg(escapeBytes(message.bytes));
    for (const SignMessageCommand& command : message.commands)
        apply(command, *model, reaction);
}

void Sign::apply(const SignMessageCommand& command, SignModel& model, SignReaction& reaction)
{
    using Kind = SignMessageCommand::Kind;
    // Starts from the present setting, so a change of mode keeps the levels of the other mode.
    DimSetting dimming = model.dimming();
    switch (command.kind) {
    case Kind::SystemData:
        // Built from the model as it is now, so values set earlier in the same message are already
        // in the reply.
        reaction.reply += model.systemData();
        return;
    case Kind::SelfTest:
        reaction.selfTest = true;
        return;
    case Kind::Value:
        model.setValue(command.line, command.text);
        break;
    case Kind::Format:
        model.setFormat(command.line, command.text);
        break;
    case Kind::DimPhotoSensor:
        dimming.mode = DimMode::PhotoSensor;
        dimming.day = command.levels[0];
        dimming.night = command.levels[1];
        model.setDimming(dimming);
        break;
    case Kind::DimFixed:
        dimming.mode = DimMode::Fixed;
        dimming.fixed = command.levels[0];
        model.setDimming(dimming);
        break;
    }
    reaction.changed = true;
}
