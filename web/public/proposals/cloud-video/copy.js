// Texts of the prototype in both languages; keys match the page's data-copy attributes.
export const copy = {
  es: {
    badge: "Prototipo",
    eyebrow: "Vídeo en la nube",
    title: "Genera vídeo sin ocupar tu equipo",
    intro:
      "Envía el trabajo a una máquina en la nube cuando tu agente local no tenga la memoria o la gráfica que hace falta. Tú sigues viendo el avance desde el escritorio.",
    cta: "Probar con un clip de ejemplo",
    network_title: "Tu agente decide dónde se ejecuta",
    network_text:
      "Si el modelo cabe en tu equipo, se queda en local. Si no, el agente reparte el trabajo y trae el resultado de vuelta.",
    plans_title: "Máquinas disponibles",
    steps_title: "Cómo funciona",
    per_hour: "por hora",
    memory: "memoria",
    footer: "Propuesta de diseño. Nada de esta página está conectado.",
  },
  en: {
    badge: "Prototype",
    eyebrow: "Cloud video",
    title: "Render video without tying up your machine",
    intro:
      "Send the job to a cloud machine when your local agent lacks the memory or the graphics card it needs. You keep following the progress from the desktop.",
    cta: "Try with a sample clip",
    network_title: "Your agent decides where it runs",
    network_text:
      "When the model fits your machine it stays local. Otherwise the agent hands the job out and brings the result back.",
    plans_title: "Available machines",
    steps_title: "How it works",
    per_hour: "per hour",
    memory: "memory",
    footer: "Design proposal. Nothing on this page is connected.",
  },
};
