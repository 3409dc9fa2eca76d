// Sample figures for the prototype's cards; not real prices.
export const plans = [
  { id: "local", name: { es: "Tu equipo", en: "Your machine" }, memory: "16 GB", price: 0 },
  { id: "cuda", name: { es: "Gráfica CUDA", en: "CUDA GPU" }, memory: "48 GB", price: 1.9 },
  { id: "mlx", name: { es: "Apple MLX", en: "Apple MLX" }, memory: "128 GB", price: 2.4 },
];

export const steps = {
  es: [
    "Eliges el clip y el estilo en el escritorio.",
    "El agente comprueba si tu equipo puede con el modelo.",
    "Si no puede, reserva una máquina y sube solo lo necesario.",
    "El vídeo terminado vuelve a tu carpeta local.",
  ],
  en: [
    "You pick the clip and the style on the desktop.",
    "The agent checks whether your machine can run the model.",
    "If it cannot, it books a machine and uploads only what is needed.",
    "The finished video lands back in your local folder.",
  ],
};
