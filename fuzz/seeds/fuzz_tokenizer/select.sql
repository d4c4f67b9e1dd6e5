SELECT * FROM scratch.public.t WHERE a = 'x''y' -- c
