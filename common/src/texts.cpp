#include "common/texts.h"

#include <array>
#include <cstddef>

namespace {

// In the order of TextId.
constexpr std::array<std::string_view, 33> kTexts = {
    "Não consegui me transformar em servidor...",
    "Não conseguiu inicializar o Gaze Engine, sinto muito...",
    "Finalizando servidor...",

    "Inicializando o servidor\n",
    "Internet não instalada.\n",
    "Meu endereco: %s\n",
    "Aguardando conexao...\n",
    "Problema ao executar accept\n",
    "Cliente conectado!\n",

    "IdleLoop()\n",
    "Cliente desconectado!\n",
    "Comando vazio.\n",
    "Comando: '%s'",
    "\n",
    " - INVÁLIDO\n",
    " - INCOMPLETO!",

    "This program requires the Gaze Engine, but it isn't available.\n"
    "Please install the Gaze Engine and try again.\n",
    "This program requires the Gaze Engine, but it isn't running.\n"
    "Please make sure that the Gaze Engine is started.\n",
    "Gaze Engine conectado.\n",
    "Falha ao criar o fluxo de dados\n",
    "Gaze Engine desconectado\n",
    "Tentando conexão com Gaze Engine\n",
    "Gaze Engine could not be shut down cleanly. Did you remember to release all handles?\n",

    "OnStateReceived()\n",
    "Eye Tracking Device Status: 'TRACKING'.\n"
    "That means that the eye tracker is up and running and trying to track your eyes.\n",
    "The eye tracking device is not tracking.\n"
    "It could be a that the eye tracker is not connected, or that a screen setup or\n"
    "user calibration is missing. The status code is %d.\n",
    "User is %s\n",
    "present",
    "NOT present",
    "User's eye-gaze is %s\n",
    "tracked",
    "NOT tracked",
    "Failed to interpret gaze data event packet.\n",
};

static_assert(kTexts.size() == static_cast<std::size_t>(TextId::GazeDataUnreadable) + 1,
              "one text per TextId");

}  // namespace

std::string_view Text(TextId id) { return kTexts[static_cast<std::size_t>(id)]; }
